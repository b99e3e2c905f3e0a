#pragma once
// A clipboard without a display, for tests: it records what was put there, and can be made to
// refuse.

#include <mutex>
#include <optional>
#include <variant>

#include "platform/clipboard/clipboard.hpp"

namespace brimlow::platform {

class MemoryClipboard final : public Clipboard {
 public:
  using Png = std::shared_ptr<const std::vector<std::uint8_t>>;
  using Files = std::vector<std::filesystem::path>;
  // What the clipboard holds: nothing yet, a text, a PNG or a file list.
  using Contents = std::variant<std::monostate, std::string, Png, Files>;

  // While set, every call fails with this text and the contents stay as they were.
  void refuse_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }
  Contents contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
  }
  int set_count() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }

  std::expected<void, std::string> set_text(std::string_view text) override {
    return put(std::string(text));
  }
  std::expected<void, std::string> set_png(Png png) override { return put(std::move(png)); }
  std::expected<void, std::string> set_files(const Files& files) override { return put(files); }

 private:
  std::expected<void, std::string> put(Contents contents) {
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected(*refusal_);
    contents_ = std::move(contents);
    ++sets_;
    return {};
  }

  mutable std::mutex mutex_;
  Contents contents_;
  std::optional<std::string> refusal_;
  int sets_ = 0;
};

}  // namespace brimlow::platform
