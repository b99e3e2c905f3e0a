#pragma once
// Replies of xcb requests are malloc'd by the library and freed by the caller.

#include <cstdlib>
#include <memory>

namespace brimlow::platform {

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbReply<T> take_reply(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

}  // namespace brimlow::platform
