/*
 * Brings a decoded settings record into its stored form. Text fields are trimmed. The file prefix,
 * annotation colour, stroke, upload server and install id are reduced to allowed values, and
 * defaults replace anything invalid. normalize_settings is called by change_settings before the
 * key checks run. normalize_upload_server and check_install_id can also be used on their own.
 */
#include "settings/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/url/url.hpp"
#include "settings/save_folder.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

constexpr std::size_t kMaxPrefixChars = 64;
constexpr std::size_t kMaxInstallIdBytes = 64;

// Matches the C0 controls, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The prefix also names files that may be copied to systems with stricter file names.
bool is_forbidden_in_file_names(char32_t c) {
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

std::string normalize_file_prefix(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  // Stops after 64 kept characters; dropped characters do not count toward the limit.
  for (std::size_t pos = 0; pos < text.size() && count < kMaxPrefixChars;) {
    const auto c = util::decode_utf8(text, pos);
    // A byte that decode_utf8 rejects is kept as it is and counts as one character.
    const std::size_t length = c ? c->length : 1;  // a stray byte counts as one character
    if (!c || !(is_control(c->c) || is_forbidden_in_file_names(c->c))) {
      kept.append(text.substr(pos, length));
      ++count;
    }
    pos += length;
  }
  // Trims, strips leading and trailing dots, then trims again. " .my clip. " becomes "my clip"; a
  // prefix of only dots ends up empty and falls back to kProductName.
  std::string_view prefix = util::trim(kept);
  while (prefix.starts_with('.')) prefix.remove_prefix(1);
  while (prefix.ends_with('.')) prefix.remove_suffix(1);
  prefix = util::trim(prefix);
  return prefix.empty() ? std::string(kProductName) : std::string(prefix);
}

std::string normalize_annotation_color(std::string_view text) {
  std::string color = trimmed(text);
  // Lowercases ASCII letters only, so "#FFAA00" becomes "#ffaa00".
  std::transform(color.begin(), color.end(), color.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // Accepts exactly '#' and six hex digits; a short form such as "#fff" gets the default colour.
  const bool valid = color.size() == 7 && color[0] == '#' &&
                     std::all_of(color.begin() + 1, color.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  return valid ? color : std::string(kDefaultAnnotationColor);
}

}  // namespace

void normalize_settings(shell::App& app, Settings& settings) {
  // A blank save folder is replaced by the default folder of this app.
  if (util::trim(settings.save_dir).empty()) {
    settings.save_dir = util::path_to_text(default_save_folder(app));
  }
  settings.file_prefix = normalize_file_prefix(settings.file_prefix);
  settings.ffmpeg_path = trimmed(settings.ffmpeg_path);
  settings.mic_device = trimmed(settings.mic_device);
  // The device name is cleared whenever no device is chosen.
  settings.mic_device_name =
      settings.mic_device.empty() ? std::string() : trimmed(settings.mic_device_name);
  settings.annotation_color = normalize_annotation_color(settings.annotation_color);
  // The stroke is clamped to 1..5, so 0 becomes 1 and 9 becomes 5.
  settings.annotation_stroke = std::clamp<std::uint8_t>(settings.annotation_stroke, 1, 5);
  settings.update_available = trimmed(settings.update_available);
  settings.upload_server =
      normalize_upload_server(settings.upload_server).value_or(std::string(kDefaultUploadServer));
  settings.install_id = check_install_id(settings.install_id);
}

std::optional<std::string> normalize_upload_server(std::string_view text) {
  std::string_view address = util::trim(text);
  while (address.ends_with('/')) address.remove_suffix(1);
  const auto url = platform::parse_absolute_url(address);
  if (!url) return std::nullopt;
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  if (url->host.empty()) return std::nullopt;
  // Credentials, a query, a fragment or any path other than the root refuse the address.
  if (!url->user.empty() || !url->password.empty()) return std::nullopt;
  if (url->query || url->fragment) return std::nullopt;
  if (!url->path.empty() && url->path != "/") return std::nullopt;
  // Rebuilt from the scheme, the host and an optional port only, so equal servers compare equal as
  // text.
  std::string canonical = fmt::format("{}://{}", url->scheme, url->host);
  if (url->port) canonical += fmt::format(":{}", *url->port);
  return canonical;
}

std::string check_install_id(std::string_view text) {
  const std::string_view id = util::trim(text);
  // An id that is empty or longer than 64 bytes becomes empty, as does one with any character
  // other than an ASCII letter, a digit, '_' or '-'.
  if (id.empty() || id.size() > kMaxInstallIdBytes) return {};
  const bool valid = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return valid ? std::string(id) : std::string();
}

}  // namespace brimlow::settings
