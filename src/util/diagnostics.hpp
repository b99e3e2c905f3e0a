#pragma once
// The program's lines on standard error: area diagnostics and the "[brimlow] " debug traces.

#include <string_view>

namespace brimlow::util {

// Writes `prefix` and `text` as one line. Control characters of `text` are escaped: it may carry
// what a later start, a page or the environment handed in.
void write_diagnostic(std::string_view prefix, std::string_view text);

// True while the environment variable BRIMLOW_DEBUG exists, whatever its value; looked up on
// every call.
bool debug_enabled();

// Writes "[brimlow] {text}" as one line while debug lines are on, control characters escaped:
// traces carry paths, page texts and error texts.
void debug_line(std::string_view text);

}  // namespace brimlow::util
