/*
 * Both overloads return the system's message text and never include the numeric code.
 */
#include "util/os_error.hpp"

#include <fmt/format.h>

namespace brimlow::util {

std::string os_error_text(int code) { return std::system_category().message(code); }

std::string os_error_text(const std::error_code& error) { return error.message(); }

}  // namespace brimlow::util
