#pragma once
// Debug lines and what the pages learn about this platform.

#include <string>
#include <string_view>

namespace brimlow::commands {

// True while the environment variable BRIMLOW_DEBUG exists, whatever its value; looked up on
// every call.
bool debug_enabled();

// Writes "[brimlow] {text}" as one line to standard error while debug lines are on. The whole
// line goes out under the stream's lock, so lines of different threads never interleave. The
// text is written as given: callers escape outside input first.
void debug_line(std::string_view text);

// {"enabled":…,"dumpDir":null,"autoSelect":null,"autoAction":null}
std::string debug_options_json();

// {"os":"linux","screenPermission":true,"micPermission":"unknown","wayland":…,"installIssue":null},
// "wayland" telling whether the desktop session is a Wayland one.
std::string platform_info_json();

}  // namespace brimlow::commands
