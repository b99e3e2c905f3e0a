#pragma once
// Diagnostic lines of the program's start-up, tray, hotkeys and command line on standard error.

#include <string_view>

namespace brimlow::lib {

// Writes `prefix` and `text` as one line. Control characters of `text` are escaped: it may carry
// what a later start or the environment handed in.
void write_diagnostic(std::string_view prefix, std::string_view text);

}  // namespace brimlow::lib
