#pragma once
// The one-time setup step that turns the bare application into the tray program, and the
// warm-up thread it starts.

#include <expected>
#include <string>
#include <vector>

#include "desktop/tray_state.hpp"
#include "shell/app.hpp"

namespace brimlow::lib {

// Main thread, once, when the event loop is ready. `args` is the program's own argument list,
// program path first. Fails only when the tray cannot be built or a background thread cannot be
// started; everything else is reported on standard error and setup goes on.
std::expected<void, std::string> setup_app(shell::App& app, const std::vector<std::string>& args);

// Whether the start-up's save may replace "settings.json": not when the file there could not be
// read or kept, so that only a change the user makes replaces it.
enum class StartupSave { kWrite, kKeepFile };

// Gives the update area what it calls of the tray program (the notice, the tray entry, the
// capture and recording checks, the clean-up before a restart). Part of the setup step.
void register_update_hooks(shell::App& app);

// The stored version facts after a start: clears an `updateAvailable` that is not newer than the
// running version, marks the update state as just updated when `lastVersion` names another
// version, records the running version, saves when anything changed (with kKeepFile only the
// live record changes), shows or removes the tray's update entry and opens the update notice
// after an update.
void settle_version_facts(shell::App& app, StartupSave save);

// What the tray's menu items do and how it asks whether a recording runs.
desktop::TrayHandlers tray_handlers();

// Body of the warm-up thread: prepares the overlay windows and the recording bar.
void warm_up_windows(shell::AppHandle app);

}  // namespace brimlow::lib
