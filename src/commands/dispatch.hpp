#pragma once
// The IPC command handler: all commands of the pages, by exact name.

#include "shell/app.hpp"

namespace brimlow::commands {

// True when the name is a command; the call is then answered, at once or by a task.
bool invoke_handler(shell::Invoke& call);

}  // namespace brimlow::commands
