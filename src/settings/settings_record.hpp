#pragma once
// The user's settings: one record of 23 keys, its defaults and its JSON forms.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "product.hpp"

namespace brimlow::settings {

// What happens with a capture once its region is chosen.
enum class AfterCapture : std::uint8_t { kEditor, kClipboard, kSave, kUpload };

inline constexpr std::string_view kDefaultHotkey = "CmdOrCtrl+Shift+A";
inline constexpr std::string_view kDefaultAnnotationColor = "#ff3b30";
inline constexpr std::uint8_t kDefaultAnnotationStroke = 3;

// Members in the order of the JSON texts; their JSON names are the camelCase forms
// ("fullscreenHotkey", "saveDir", ...).
struct Settings {
  std::string hotkey{kDefaultHotkey};
  std::string fullscreen_hotkey;
  std::string record_hotkey;
  std::string save_dir;  // blank: the default save folder, filled in by normalisation
  AfterCapture after_capture = AfterCapture::kEditor;
  bool copy_on_save = true;
  bool autostart = true;
  bool cli_triggers = false;
  std::string file_prefix{kProductName};
  std::string ffmpeg_path;
  bool mic = true;
  std::string mic_device;
  std::string mic_device_name;
  bool welcome_shown = false;
  std::string annotation_color{kDefaultAnnotationColor};
  std::uint8_t annotation_stroke = kDefaultAnnotationStroke;
  bool check_updates = true;
  bool auto_update = true;
  std::uint64_t update_checked_at = 0;  // seconds since the Unix epoch; 0: never
  std::string update_available;
  std::string last_version;
  std::string upload_server{kDefaultUploadServer};
  std::string install_id;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Settings clone_settings(const Settings& settings);

// "editor", "clipboard", "save" or "upload".
std::string_view after_capture_text(AfterCapture value);
// The variant whose text is exactly `text`; the error names the text and the four accepted ones.
std::expected<AfterCapture, std::string> match_after_capture(std::string_view text);

// Reads the text of a settings file: strict JSON (no byte-order mark, no repeated key), an
// object of keys or an array of values in key order. The error names the problem and where.
std::expected<Settings, std::string> parse_settings_json(std::string_view text);

// Decodes a JSON value (object or array) by the same rules; object members are visited in
// byte order of their names.
std::expected<Settings, std::string> settings_from_value(nlohmann::json value);

// The record as a JSON object with the 23 members.
nlohmann::json settings_to_value(const Settings& settings);

// Compact JSON text, members in key order. Never fails: bytes that are not UTF-8 become U+FFFD.
std::string settings_to_json(const Settings& settings);

// The settings file's form: the same members, one per line indented by two spaces, no line
// feed after the closing brace.
std::string settings_to_file_text(const Settings& settings);

}  // namespace brimlow::settings
