#include "commands/ffmpeg_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brimlow::commands {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// "ffmpeg" or "ffmpeg.exe" in any letter case; "ffmpeg." (an empty extension) is neither.
bool names_ffmpeg(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) {
    return equals_ignoring_ascii_case(file_name, "ffmpeg");
  }
  return equals_ignoring_ascii_case(file_name.substr(0, dot), "ffmpeg") &&
         equals_ignoring_ascii_case(file_name.substr(dot + 1), "exe");
}

}  // namespace

std::expected<void, std::string> check_ffmpeg_path(std::string_view path) {
  const std::filesystem::path file{std::string(path)};
  if (!names_ffmpeg(file.filename().native())) {
    return std::unexpected(fmt::format(
        "{} is not an ffmpeg binary: Settings → Recording expects the path of ffmpeg itself "
        "(…/ffmpeg).",
        path));
  }
  std::error_code error;
  const auto status = std::filesystem::status(file, error);  // follows links
  if (!file.is_absolute() || error || !std::filesystem::exists(status) ||
      std::filesystem::is_directory(status)) {
    return std::unexpected(fmt::format(
        "ffmpeg not found at {} (Settings → Recording); leave the field empty to search for it.",
        path));
  }
  return {};
}

}  // namespace brimlow::commands
