#pragma once
// The key table shared by the settings readers, the writers and the change of settings (private
// to the settings area).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "settings/key_checks.hpp"
#include "settings/settings_record.hpp"

namespace brimlow::settings::keys {

using Field = std::variant<std::string Settings::*, bool Settings::*, AfterCapture Settings::*,
                           std::uint8_t Settings::*, std::uint64_t Settings::*>;

// Who may change a key: only the settings window ("main"), or any window of the program (the
// record toolbar's microphone switch, the annotation toolbars' colour and stroke).
enum class Writers { kSettingsWindow, kAnyWindow };

struct Key {
  std::string_view name;
  Field field;
  Writers writers = Writers::kSettingsWindow;
  KeyCheck check = nullptr;  // beyond the type; run when a change hands the key in
};

inline constexpr std::array<Key, 23> kKeys{{
    {"hotkey", &Settings::hotkey},
    {"fullscreenHotkey", &Settings::fullscreen_hotkey},
    {"recordHotkey", &Settings::record_hotkey},
    {"saveDir", &Settings::save_dir},
    {"afterCapture", &Settings::after_capture},
    {"copyOnSave", &Settings::copy_on_save},
    {"autostart", &Settings::autostart},
    {"cliTriggers", &Settings::cli_triggers},
    {"filePrefix", &Settings::file_prefix},
    {"ffmpegPath", &Settings::ffmpeg_path},
    {"mic", &Settings::mic, Writers::kAnyWindow},
    {"micDevice", &Settings::mic_device},
    {"micDeviceName", &Settings::mic_device_name},
    {"welcomeShown", &Settings::welcome_shown},
    {"annotationColor", &Settings::annotation_color, Writers::kAnyWindow},
    {"annotationStroke", &Settings::annotation_stroke, Writers::kAnyWindow},
    {"checkUpdates", &Settings::check_updates},
    {"autoUpdate", &Settings::auto_update},
    {"updateCheckedAt", &Settings::update_checked_at},
    {"updateAvailable", &Settings::update_available},
    {"lastVersion", &Settings::last_version},
    {"uploadServer", &Settings::upload_server, Writers::kSettingsWindow, check_upload_server_key},
    {"installId", &Settings::install_id},
}};

inline constexpr std::size_t kKeyCount = kKeys.size();

std::optional<std::size_t> key_index(std::string_view name);

// Stores `value` into the key's member, or names what is wrong with it.
std::expected<void, std::string> decode_member(Settings& settings, const Key& key,
                                               nlohmann::json value);

}  // namespace brimlow::settings::keys
