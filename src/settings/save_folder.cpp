/*
 * Decides where captures are saved and writes them under timestamped names that do not collide.
 * save_folder reads a snapshot of the live settings and falls back to default_save_folder when
 * saveDir is blank. write_unique_file stamps the current local time and passes it to
 * write_unique_file_at. That function creates the folder, then lets the platform's durable writer
 * try candidate names produced by a callback until one is free.
 */
#include "settings/save_folder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "platform/files/durable_file.hpp"
#include "platform/known_folders/known_folders.hpp"
#include "settings/settings_file.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

// Upper bound on candidate numbers: past it the name callback gives nothing, and the exhausted
// search becomes the "too many files" error.
constexpr int kMaxCandidates = 1000;
constexpr std::string_view kScreenshotsFolder = "Screenshots";

}  // namespace

std::filesystem::path save_folder(shell::App& app) {
  const Settings settings = settings_snapshot(app);
  const std::string_view dir = util::trim(settings.save_dir);
  // The trimmed text is the path, so " /data/shots " becomes "/data/shots"; a value of only white
  // space falls through to the default.
  if (!dir.empty()) return std::filesystem::path(dir);
  return default_save_folder(app);
}

std::filesystem::path default_save_folder(shell::App&) {
  if (auto pictures = platform::pictures_folder()) return *pictures / kScreenshotsFolder;
  if (auto home = platform::home_folder()) return *home / kScreenshotsFolder;
  return std::filesystem::path(kScreenshotsFolder);
}

std::string file_timestamp() { return file_timestamp_at(std::time(nullptr)); }

std::string file_timestamp_at(std::time_t when) {
  std::tm parts{};
  // When neither local nor UTC conversion succeeds, a zeroed tm is formatted, so a name is still
  // produced.
  if (localtime_r(&when, &parts) == nullptr && gmtime_r(&when, &parts) == nullptr) {
    parts = std::tm{};
  }
  char text[32];
  // The format yields 19 characters, well inside the 32-byte buffer; strftime returns the length
  // written without the terminator.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &parts);
  return std::string(text, length);
}

std::expected<std::filesystem::path, std::string> write_unique_file(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view extension,
    std::span<const std::uint8_t> bytes) {
  return write_unique_file_at(folder, prefix, extension, bytes, file_timestamp());
}

std::expected<std::filesystem::path, std::string> write_unique_file_at(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view extension,
    std::span<const std::uint8_t> bytes, std::string_view timestamp) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(fmt::format("cannot create {}: {}", util::path_to_text(folder),
                                       util::os_error_text(error)));
  }
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Two captures in the same second never share a file, a planted link is never followed, and
  // no name is given before the bytes are whole on the disk.
  auto written = platform::write_unique_file_durably(
      folder,
      [&](int n) -> std::optional<std::string> {
        // With prefix "shot" and extension "png", try 1 is "shot_<timestamp>.png" and try 2 is
        // "shot_<timestamp>_2.png".
        if (n > kMaxCandidates) return std::nullopt;
        return n == 1 ? fmt::format("{}_{}.{}", prefix, timestamp, extension)
                      : fmt::format("{}_{}_{}.{}", prefix, timestamp, n, extension);
      },
      data);
  // The outer error is the platform's write failure text, passed on; an empty inner result means
  // no candidate name was free.
  if (!written) return std::unexpected(std::move(written.error()));
  if (!*written) {
    return std::unexpected(fmt::format("too many files named {}_{} in {}", prefix, timestamp,
                                       util::path_to_text(folder)));
  }
  return std::move(**written);
}

}  // namespace brimlow::settings
