#pragma once
// The signals that end the program as a Quit does (a log-out, a service manager, Ctrl+C). The
// command blocks them across its start of the program and the program unblocks them once it
// handles them: one list, so no signal stays blocked for the program and its children. The shell
// watches each through GLib, which takes SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2 and SIGWINCH.

#include <signal.h>

#include <array>

namespace brimlow::util {

inline constexpr std::array<int, 3> kEndSignals{SIGTERM, SIGINT, SIGHUP};

}  // namespace brimlow::util
