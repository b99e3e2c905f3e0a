#pragma once
// Processes started by shell scripts that write their pids to files.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process/child_process.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {

// The pid a script wrote to `file`, once it has, with its start time.
inline std::optional<platform::ProcessId> written_process(const std::filesystem::path& file) {
  pid_t pid = 0;
  const bool written = test::wait_until([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  if (!written) return std::nullopt;
  const auto start = platform::process_start_time(pid);
  if (!start) return std::nullopt;
  return platform::ProcessId{pid, *start};
}

// A child started in the background that ignores the signals `ignored` ("INT TERM"; may be
// empty), set before it writes its pid to "$1", so that a signal never comes before.
inline std::string child_of_leader(const std::string& ignored) {
  const std::string trap = ignored.empty() ? "" : "trap \"\" " + ignored + "; ";
  return "sh -c '" + trap + "echo $$ > \"$1\"; exec sleep 600' sh \"$1\" & ";
}

}  // namespace brimlow::test
