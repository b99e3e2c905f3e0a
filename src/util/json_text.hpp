#pragma once
// JSON text that cannot throw: strings that are not UTF-8 (paths are bytes on Linux, texts may
// come from outside) have their bad bytes replaced by U+FFFD.

#include <string>

namespace brimlow::util {

// `Json` is nlohmann::json or nlohmann::ordered_json; `indent` -1 gives one line.
template <class Json>
std::string json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brimlow::util
