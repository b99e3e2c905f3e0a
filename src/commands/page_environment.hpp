#pragma once
// What the pages learn about the debug switch and this platform.

#include <string>
#include <string_view>

namespace brimlow::commands {

// {"enabled":…,"dumpDir":null,"autoSelect":null,"autoAction":null}
std::string debug_options_json();

// {"os":"linux","screenPermission":true,"micPermission":"unknown","wayland":…,"installIssue":null},
// "wayland" telling whether the desktop session is a Wayland one.
std::string platform_info_json();

}  // namespace brimlow::commands
