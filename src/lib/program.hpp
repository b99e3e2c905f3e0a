#pragma once
// The program's start and its run loop.

namespace brimlow::lib {

// The process's entry routine: runs the application.
int program_main();

// Builds the application on the desktop shell and runs its event loop. The process ends inside it
// with the loop's exit code.
[[noreturn]] void run();

}  // namespace brimlow::lib
