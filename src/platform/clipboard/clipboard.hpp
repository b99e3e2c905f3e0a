#pragma once
// The desktop clipboard. The program keeps serving what it put there while it runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Any thread; the work runs on the main thread.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // A PNG file's bytes, served as image/png (and as the formats the toolkit derives from it).
  virtual std::expected<void, std::string> set_png(
      std::shared_ptr<const std::vector<std::uint8_t>> png) = 0;
  // A file list, served as text/uri-list and x-special/gnome-copied-files.
  virtual std::expected<void, std::string> set_files(
      const std::vector<std::filesystem::path>& files) = 0;
};

}  // namespace brimlow::platform
