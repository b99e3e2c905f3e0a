// The settings commands. update_settings is the only way a page changes settings: it merges the
// page's patch into the current record, checks it, brings the hotkeys and start at log-on in
// line and saves, all as one change of the settings so that overlapping changes keep each other.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "commands/arguments.hpp"
#include "commands/ffmpeg_path.hpp"
#include "commands/handlers.hpp"
#include "util/diagnostics.hpp"
#include "actions/hotkeys.hpp"
#include "platform/services.hpp"
#include "settings/file_io.hpp"
#include "settings/normalize.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/text.hpp"

namespace brimlow::commands::handlers {
namespace {

using settings::Settings;

// What a window other than the settings window may change: the record toolbar's microphone
// switch and the annotation toolbars' colour and stroke.
constexpr std::array<std::string_view, 3> kKeysForOtherWindows{"mic", "annotationStroke",
                                                               "annotationColor"};
constexpr std::array<std::string_view, 3> kHotkeyKeys{"hotkey", "fullscreenHotkey", "recordHotkey"};
constexpr std::string_view kLocalShareServerExample = "http://localhost:3000";

bool patch_has(const nlohmann::json& patch, std::string_view key) { return patch.contains(key); }

bool patch_has_hotkeys(const nlohmann::json& patch) {
  return std::ranges::any_of(kHotkeyKeys,
                             [&](std::string_view key) { return patch_has(patch, key); });
}

std::expected<void, std::string> check_caller(std::string_view label, const nlohmann::json& patch) {
  if (label == "main") return {};
  // The object's members come in ascending byte order of their keys.
  for (const auto& [key, value] : patch.items()) {
    if (std::ranges::find(kKeysForOtherWindows, key) == kKeysForOtherWindows.end()) {
      return std::unexpected(fmt::format("{} may not change {}.", label, key));
    }
  }
  return {};
}

std::expected<void, std::string> check_upload_server(const nlohmann::json& patch) {
  auto it = patch.find("uploadServer");
  if (it == patch.end()) return {};
  if (!it->is_string()) return std::unexpected("uploadServer must be text");
  const auto& text = it->get_ref<const std::string&>();
  // A blank address has already become the default one.
  if (util::trim(text).empty() || settings::normalize_upload_server(text)) return {};
  return std::unexpected(
      fmt::format("The upload server must be an http(s) address such as {} or {}.",
                  kDefaultUploadServer, kLocalShareServerExample));
}

// Switches start at log-on; a failure is only written down.
void switch_autostart(shell::App& app, bool on) {
  platform::Autostart* autostart = app.state<platform::Services>().autostart.get();
  if (!autostart) return util::write_diagnostic("[autostart] ", "start at log-on is not available");
  auto switched = on ? autostart->enable() : autostart->disable();
  if (!switched) util::write_diagnostic("[autostart] ", switched.error());
}

// The side effects of a patch that reach outside the settings record.
struct SideEffects {
  bool hotkeys = false;
  bool autostart = false;
};

// A failed save leaves the stored and the current settings as they were; the hotkeys and start
// at log-on follow them back, so the running program does what the settings say.
void undo_side_effects(shell::App& app, const SideEffects& done, const Settings& before,
                       const Settings& after) {
  if (done.hotkeys) {
    if (auto restored = actions::register_hotkeys(app, before); !restored) {
      util::write_diagnostic("[hotkey] ", restored.error());
    }
  }
  if (done.autostart && before.autostart != after.autostart) {
    switch_autostart(app, before.autostart);
  }
}

std::expected<Settings, std::string> apply_patch(shell::App& app, std::string_view caller,
                                                 const nlohmann::json& patch) {
  if (auto allowed = check_caller(caller, patch); !allowed) {
    return std::unexpected(allowed.error());
  }
  const SideEffects wanted{patch_has_hotkeys(patch), patch_has(patch, "autostart")};
  std::optional<Settings> before;  // set once the side effects took place
  Settings after;

  auto saved =
      settings::modify_settings(app, [&](Settings& record) -> std::expected<void, std::string> {
        nlohmann::json merged = settings::settings_to_value(record);
        for (const auto& [key, value] : patch.items()) merged[key] = value;  // shallow
        auto decoded = settings::settings_from_value(std::move(merged));
        if (!decoded) return std::unexpected("invalid settings: " + decoded.error());
        Settings next = std::move(*decoded);
        settings::normalize_settings(app, next);

        if (patch_has(patch, "ffmpegPath") && !next.ffmpeg_path.empty()) {
          if (auto found = check_ffmpeg_path(next.ffmpeg_path); !found) {
            return std::unexpected(found.error());
          }
        }
        if (auto valid = check_upload_server(patch); !valid) return valid;
        if (wanted.hotkeys) {
          if (auto registered = actions::register_hotkeys(app, next); !registered) {
            (void)actions::register_hotkeys(app, record);  // back to the keys in force
            return std::unexpected(registered.error());
          }
        }
        if (wanted.autostart) switch_autostart(app, next.autostart);

        before = settings::clone_settings(record);
        after = settings::clone_settings(next);
        record = std::move(next);
        return {};
      });
  // Only the save can fail once the side effects took place.
  if (!saved && before) undo_side_effects(app, wanted, *before, after);
  return saved;
}

}  // namespace

void get_settings(shell::Invoke& call) {
  call.responder.resolve_json_text(
      settings::settings_to_json(settings::settings_snapshot(call.window.app())));
}

void update_settings(shell::Invoke& call) {
  auto patch = read_object(call, "patch");
  if (!patch) return refuse(call, patch.error());
  auto saved = apply_patch(call.window.app(), call.window.label(), *patch);
  if (!saved) return fail(call, saved.error());
  call.responder.resolve_json_text(settings::settings_to_json(*saved));
}

void reset_install_id(shell::Invoke& call) {
  auto saved = settings::modify_settings(call.window.app(), [](Settings& record) {
    record.install_id.clear();
    return std::expected<void, std::string>{};
  });
  if (!saved) return fail(call, saved.error());
  call.responder.resolve_json_text(settings::settings_to_json(*saved));
}

void default_save_dir(shell::Invoke& call) {
  call.responder.resolve(settings::path_to_text(settings::default_save_folder(call.window.app())));
}

void open_save_dir(shell::Invoke& call) {
  shell::App& app = call.window.app();
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(settings::save_folder(app), error);
  if (error) return fail(call, settings::os_error_text(error));
  std::filesystem::create_directories(folder, error);
  if (error) return fail(call, settings::os_error_text(error));
  platform::Opener* opener = app.state<platform::Services>().opener.get();
  if (!opener) return fail(call, "no file manager is available");
  if (auto shown = opener->reveal(folder); !shown) return fail(call, shown.error());
  call.responder.resolve(nullptr);
}

}  // namespace brimlow::commands::handlers
