#include "actions/settings_listeners.hpp"

#include <nlohmann/json.hpp>

#include "actions/hotkeys.hpp"
#include "platform/services.hpp"
#include "record/ffmpeg.hpp"
#include "settings/change.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::actions {
namespace {

using settings::Settings;

// Switches start at log-on; a failure is only written down.
void switch_autostart(shell::App& app, bool on) {
  platform::Services* services = app.try_state<platform::Services>();
  platform::Autostart* autostart = services ? services->autostart.get() : nullptr;
  if (!autostart) return util::write_diagnostic("[autostart] ", "start at log-on is not available");
  auto switched = on ? autostart->enable() : autostart->disable();
  if (!switched) util::write_diagnostic("[autostart] ", switched.error());
}

settings::ChangeListener hotkeys_listener() {
  settings::ChangeListener listener;
  listener.keys = {"hotkey", "fullscreenHotkey", "recordHotkey"};
  listener.apply = [](shell::App& app, const Settings& current,
                      const Settings& next) -> std::expected<void, std::string> {
    if (auto registered = register_hotkeys(app, next); !registered) {
      (void)register_hotkeys(app, current);  // back to the keys in force
      return registered;
    }
    return {};
  };
  listener.undo = [](shell::App& app, const Settings& current, const Settings&) {
    if (auto restored = register_hotkeys(app, current); !restored) {
      util::write_diagnostic("[hotkey] ", restored.error());
    }
  };
  return listener;
}

settings::ChangeListener autostart_listener() {
  settings::ChangeListener listener;
  listener.keys = {"autostart"};
  listener.apply = [](shell::App& app, const Settings&,
                      const Settings& next) -> std::expected<void, std::string> {
    switch_autostart(app, next.autostart);
    return {};
  };
  listener.undo = [](shell::App& app, const Settings& current, const Settings& next) {
    if (current.autostart != next.autostart) switch_autostart(app, current.autostart);
  };
  return listener;
}

// An ffmpeg path is taken only when it names ffmpeg; an empty one means "search for it".
settings::AddedKeyCheck ffmpeg_path_check() {
  return {"ffmpegPath",
          [](const nlohmann::json&, const Settings& next) -> std::expected<void, std::string> {
            if (next.ffmpeg_path.empty()) return {};
            if (auto found = record::check_ffmpeg_path(next.ffmpeg_path); !found) {
              return std::unexpected(found.error());
            }
            return {};
          }};
}

}  // namespace

void add_settings_listeners(shell::App& app) {
  settings::add_key_check(app, ffmpeg_path_check());
  // A failed save gives the settings back; the hotkeys and start at log-on follow them back, so
  // the running program does what the settings say.
  settings::add_change_listener(app, hotkeys_listener());
  settings::add_change_listener(app, autostart_listener());
}

}  // namespace brimlow::actions
