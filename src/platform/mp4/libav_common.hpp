#pragma once
// What the MP4 writer and the MP4 reader share of libav: its log, set once for the process, and
// its error texts. Internal to this layer.

#include <string>

namespace brimlow::platform::libav {

// The libraries would write their own log on standard error; the program reports their errors
// itself, and their warnings and errors go to its debug log (written only while debugging).
// Installed once for the process; called before any use of the libraries.
void quiet_libraries();

// libav's text for an AVERROR code.
std::string error_text(int code);

}  // namespace brimlow::platform::libav
