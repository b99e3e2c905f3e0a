#pragma once
// What follows a change of settings outside the record (the global hotkeys, start at log-on) and
// the check a change of the ffmpeg path must pass.

#include "shell/app.hpp"

namespace brimlow::actions {

// Registers them with the settings; once, at start-up.
void add_settings_listeners(shell::App& app);

}  // namespace brimlow::actions
