#pragma once
// The program's start and its run loop.

#include "shell/app.hpp"

namespace brimlow::lib {

// The process's entry routine: runs the application.
int program_main();

// Builds the application on the desktop shell and runs its event loop. The process ends inside it
// with the loop's exit code.
[[noreturn]] void run();

// The exit policy: an exit request without a code (the last window closed) is refused, so the
// program keeps running in the tray; one with a code (Quit, a restart) goes through.
void on_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace brimlow::lib
