#pragma once
// The one way to start work on a thread of its own that nobody joins.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/diagnostics.hpp"

namespace brimlow::util {

// Starts `body` on a detached thread. A thread the system refuses gives
// "cannot start {what}: {reason}", e.g. with `what` "the upload" or "a thread".
template <class Body>
std::expected<void, std::string> start_thread(std::string_view what, Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("cannot start {}: {}", what, error.what()));
  }
}

// The same for callers that cannot be told of a failure: it becomes a diagnostic line with the
// area's prefix ("[capture] ").
template <class Body>
void start_thread_or_report(std::string_view prefix, std::string_view what, Body&& body) {
  if (auto started = start_thread(what, std::forward<Body>(body)); !started) {
    write_diagnostic(prefix, started.error());
  }
}

}  // namespace brimlow::util
