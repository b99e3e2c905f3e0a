#pragma once
// The share server's answers read by the rules every answer follows: one JSON value, keys
// matched exactly, unknown keys skipped, a repeated key or a value of the wrong type refused,
// and the same record also accepted as an array of its values in declared order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::share {

enum class ShareKind { kImage, kVideo };
std::string_view kind_text(ShareKind kind);
std::optional<ShareKind> kind_from_text(std::string_view text);

struct Limits {
  std::uint64_t max_file_bytes = 0;
  std::uint64_t chunk_bytes = 0;
  std::vector<std::string> accepted_mimes;
  std::uint32_t retention_days = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Registered {
  std::string install_id;
};

struct Initiated {
  std::string upload_id;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t total_chunks = 0;
  std::string upload_token;
};

struct ShareResult {
  std::string id;
  std::string share_url;
  std::string delete_token;
  std::string expires_at;
  ShareKind kind = ShareKind::kImage;
  std::string mime;
  std::uint64_t size = 0;
};

// What a server may say with an error status; every key optional.
struct ErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> retry_after_seconds;
};

// Each gives the reader's one-line description of what is wrong.
std::expected<Limits, std::string> read_limits(std::string_view text);
std::expected<Registered, std::string> read_registered(std::string_view text);
std::expected<Initiated, std::string> read_initiated(std::string_view text);
std::expected<ShareResult, std::string> read_share_result(std::string_view text);
// Anything unreadable counts as a body with every key absent.
ErrorBody read_error_body(std::string_view text);

}  // namespace brimlow::share
