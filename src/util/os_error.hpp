#pragma once
// The one form of an operating system error in the program's texts.

#include <string>
#include <system_error>

namespace brimlow::util {

// The system's message for an errno value, in words ("Not a directory"): the number alone tells a
// user nothing, so it stays out of the text.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);

}  // namespace brimlow::util
