#pragma once
// The version manifest and the progress rule of a download: pure rules, tested on their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow::update {

// The `version` text of a version manifest: an object with one `version` text (other keys
// ignored) or an array holding only that text. A repeated `version`, another type, a byte-order
// mark or anything after the document makes it invalid (the error says what, in words a
// notice can quote after "… is not a version manifest: ").
std::expected<std::string, std::string> decode_version_manifest(std::string_view text);

// Reports download progress once per 262,144 bytes.
class ProgressRule {
 public:
  static constexpr std::uint64_t kStep = 262'144;
  // The received count to report after a chunk of `n` bytes, or none.
  std::optional<std::uint64_t> add(std::uint64_t n) {
    received_ += n;
    if (received_ - reported_ < kStep) return std::nullopt;
    reported_ = received_;
    return received_;
  }

 private:
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace brimlow::update
