/*
 * Runs a callable on a new POSIX thread with a caller-chosen stack size and joins it before
 * returning, so the callable's address, passed straight to the thread, stays valid for the whole
 * run.
 */
#include "manifest/stack_thread.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>

namespace brimlow::manifest {
namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

std::string error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(fmt::format("cannot start a thread: {}", error_text(rc)));
  }
  // A size the system rejects (for example one below its minimum) skips thread creation and is
  // reported like a creation failure.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, &run_work,
                        const_cast<void*>(static_cast<const void*>(&work)));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("cannot start a thread: {}", error_text(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace brimlow::manifest
