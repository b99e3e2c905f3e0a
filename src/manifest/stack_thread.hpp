#pragma once
// Runs work on a new thread with a stack of a chosen size and waits for it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace brimlow::manifest {

// Fails only when the thread cannot be created; `work` itself has run to its end on success.
std::expected<void, std::string> run_with_stack(std::size_t stack_bytes,
                                                const std::function<void()>& work);

}  // namespace brimlow::manifest
