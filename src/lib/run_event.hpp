#pragma once
// The exit policy of the running program.

#include "shell/app.hpp"

namespace brimlow::lib {

// An exit request without a code (the last window closed) is refused, so the program keeps
// running in the tray; one with a code (Quit, a restart) goes through.
void on_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace brimlow::lib
