#pragma once
// The one way to start work on a thread of its own that nobody joins, and the one way to run a
// job's parts at once.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Runs `part(0)` … `part(count - 1)` at once: part 0 on this thread, the others on threads of
// their own; a part whose thread the system refuses runs here instead. Returns when all have ended.
template <class Part>
void run_parts(std::size_t count, Part&& part) {
  if (count == 0) return;
  std::vector<std::size_t> here = {0};
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      helpers.emplace_back([&part, i] { part(i); });
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) part(i);
}  // the helpers join here

}  // namespace brimlow::util
