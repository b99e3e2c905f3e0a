#pragma once
// The one way to start work on a thread of its own that nobody joins, the one way to run a job's
// parts at once, and the wrapper that keeps an exception from ending the program from a thread.

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/diagnostics.hpp"

namespace brimlow::util {

// What an exception in flight says: its what(), or "an unknown exception". Call in a catch block.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// `body` wrapped so that an exception leaving it ends only its thread, not the program:
// `on_failure` gets "{what} failed: {reason}" on that thread and ends the thread's job with it
// (sends the error, marks the job failed). For threads that are joined; `start_thread` uses it.
template <class Body, class OnFailure>
auto catching(std::string_view what, Body&& body, OnFailure&& on_failure) {
  return [what = std::string(what), body = std::forward<Body>(body),
          on_failure = std::forward<OnFailure>(on_failure)]() mutable {
    try {
      body();
    } catch (...) {
      on_failure(fmt::format("{} failed: {}", what, current_exception_text()));
    }
  };
}

// Starts `body` on a detached thread. A thread the system refuses gives
// "cannot start {what}: {reason}", e.g. with `what` "the upload" or "a thread". An exception that
// leaves `body` ends its job as `on_failure` says (see `catching`).
template <class Body, class OnFailure>
std::expected<void, std::string> start_thread(std::string_view what, Body&& body,
                                              OnFailure&& on_failure) {
  try {
    std::thread(catching(what, std::forward<Body>(body), std::forward<OnFailure>(on_failure)))
        .detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("cannot start {}: {}", what, error.what()));
  }
}

// The same for work whose failure nobody waits for: it becomes a "[thread] {what} failed: {reason}"
// line.
template <class Body>
std::expected<void, std::string> start_thread(std::string_view what, Body&& body) {
  return start_thread(what, std::forward<Body>(body),
                      [](const std::string& failure) { write_diagnostic("[thread] ", failure); });
}

// The same for callers that cannot be told of a failure to start: it becomes a diagnostic line
// with the area's prefix ("[capture] "), as does a failure of the work itself.
template <class Body>
void start_thread_or_report(std::string_view prefix, std::string_view what, Body&& body) {
  auto report = [prefix = std::string(prefix)](const std::string& failure) {
    write_diagnostic(prefix, failure);
  };
  if (auto started = start_thread(what, std::forward<Body>(body), report); !started) {
    write_diagnostic(prefix, started.error());
  }
}

// Runs `part(0)` … `part(count - 1)` at once: part 0 on this thread, the others on threads of
// their own; a part whose thread the system refuses runs here instead. Returns when all have ended.
// An exception that leaves a part is thrown here once all have ended (the first one, when several
// did), as if this thread had run that part.
template <class Part>
void run_parts(std::size_t count, Part&& part) {
  if (count == 0) return;
  std::mutex mutex;
  std::exception_ptr failure;
  auto run = [&](std::size_t i) {
    try {
      part(i);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::size_t> here = {0};
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < count; ++i) {
      try {
        helpers.emplace_back([&run, i] { run(i); });
      } catch (const std::system_error&) {
        here.push_back(i);
      }
    }
    for (std::size_t i : here) run(i);
  }  // the helpers join here
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimlow::util
