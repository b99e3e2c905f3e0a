/*
 * Registers the settings' three global hotkeys with the platform shortcut service and routes each
 * press to its launcher. register_hotkeys moves the work to the main thread, and register_on_main
 * clears every registration before adding the configured ones. Each registered callback holds a
 * pointer to the app and calls one of the plain handlers below, which act only on a key press.
 */
#include "actions/hotkeys.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "actions/launchers.hpp"
#include "platform/services.hpp"
#include "util/text.hpp"

namespace brimlow::actions {
namespace {

using Handler = void (*)(shell::App&, const std::string&, platform::KeyState);

std::expected<void, std::string> register_on_main(shell::App& app,
                                                  const settings::Settings& settings) {
  platform::Services* services = app.try_state<platform::Services>();
  if (!services || !services->shortcuts) {
    return std::unexpected(std::string("global shortcuts are not available"));
  }
  platform::GlobalShortcuts& shortcuts = *services->shortcuts;
  // Clearing first makes this a full replacement, so a hotkey removed from the settings stops
  // working.
  if (auto cleared = shortcuts.unregister_all(); !cleared) return cleared;

  const std::string_view capture = util::trim(settings.hotkey);
  const std::string_view fullscreen = util::trim(settings.fullscreen_hotkey);
  const std::string_view record = util::trim(settings.record_hotkey);
  // A later hotkey is skipped when its text matches a non-empty earlier one, ignoring ASCII case,
  // so "Ctrl+Shift+R" as record and "ctrl+shift+r" as capture registers only the capture handler.
  auto taken = [](std::string_view text, std::string_view earlier) {
    return !earlier.empty() && util::equal_ignoring_ascii_case(text, earlier);
  };

  struct Wanted {
    std::string_view text;
    bool skip;
    Handler handler;
  };
  const std::array<Wanted, 3> wanted{{
      {capture, false, on_capture_hotkey},
      {fullscreen, taken(fullscreen, capture), on_fullscreen_hotkey},
      {record, taken(record, capture) || taken(record, fullscreen), on_record_hotkey},
  }};
  for (const Wanted& w : wanted) {
    // An empty text means no hotkey. A failed registration returns at once, and the shortcuts
    // registered before it stay in place.
    if (w.text.empty() || w.skip) continue;
    // The service lives in the application's own state, so the handler cannot outlive the app.
    auto registered = shortcuts.register_shortcut(
        w.text,
        [app = &app, handler = w.handler](const std::string& shortcut, platform::KeyState state) {
          handler(*app, shortcut, state);
        });
    if (!registered) {
      return std::unexpected(fmt::format("cannot register \"{}\": {}", w.text, registered.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> register_hotkeys(shell::App& app,
                                                  const settings::Settings& settings) {
  if (app.is_main_thread()) return register_on_main(app, settings);
  // This message is what the caller gets if run_on_main never runs the lambda.
  std::expected<void, std::string> result =
      std::unexpected(std::string("the event loop has ended"));
  app.run_on_main([&] { result = register_on_main(app, settings); });
  return result;
}

void on_capture_hotkey(shell::App& app, const std::string&, platform::KeyState state) {
  // Releases and any other key state are ignored, so one press starts one capture.
  if (state != platform::KeyState::kPressed) return;
  spawn_capture(app, capture::Preselect::kNone, capture::SessionMode::kScreenshot);
}

void on_fullscreen_hotkey(shell::App& app, const std::string&, platform::KeyState state) {
  if (state != platform::KeyState::kPressed) return;
  capture_fullscreen(app);
}

void on_record_hotkey(shell::App& app, const std::string&, platform::KeyState state) {
  if (state != platform::KeyState::kPressed) return;
  toggle_region_recording(app);
}

}  // namespace brimlow::actions
