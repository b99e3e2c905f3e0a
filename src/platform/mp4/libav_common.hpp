#pragma once
// What the MP4 writer and the MP4 reader share of libav: its log, set once for the process, and
// its error texts. Internal to this layer.

#include <string>

namespace brimlow::platform::libav {

// The libraries report through their own log on standard error; the program reports their
// errors itself, and shows the libraries' own lines only while debugging. Once per process.
void quiet_libraries();

// libav's text for an AVERROR code.
std::string error_text(int code);

}  // namespace brimlow::platform::libav
