#pragma once
// The three global hotkeys of the settings.

#include <expected>
#include <string>

#include "platform/hotkeys/global_shortcuts.hpp"
#include "settings/settings_record.hpp"
#include "shell/app.hpp"

namespace brimlow::actions {

// Replaces every registration of the shortcut service with the record's shortcuts. The service
// is called on the main thread; from another thread this waits for it.
std::expected<void, std::string> register_hotkeys(shell::App& app,
                                                  const settings::Settings& settings);

// The handlers of `hotkey`, `fullscreenHotkey` and `recordHotkey`; they act on a key press only.
void on_capture_hotkey(shell::App& app, const std::string& shortcut, platform::KeyState state);
void on_fullscreen_hotkey(shell::App& app, const std::string& shortcut, platform::KeyState state);
void on_record_hotkey(shell::App& app, const std::string& shortcut, platform::KeyState state);

}  // namespace brimlow::actions
