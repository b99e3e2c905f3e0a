#pragma once
// The IPC command handler: all commands of the pages, by exact name.

#include "shell/app.hpp"

namespace brimlow::commands {

// True when the name is a command; the call is then answered, at once or by a task.
bool invoke_handler(shell::Invoke& call);

// Before a call's body is read (shell::InvokeCheck): refuses an unknown name (404, as the shell
// would) and headers the command would refuse (400).
void check_invoke(shell::Invoke& call);

}  // namespace brimlow::commands
