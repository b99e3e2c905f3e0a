#pragma once
// The real program under test: a home of its own (HOME, the XDG configuration and runtime folders
// in a temporary folder) on a private X display, started with its standard error kept in a file
// (which the test watchdog shows when the test is given up), and the window lookup the tests check
// it with. BRIMLOW_PROGRAM, the program's path, comes from the test's build.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_servers.hpp"

namespace brimlow::test {

// The id of a mapped window with exactly this title, or empty.
inline std::string visible_window(const std::string& title) {
  std::string id =
      command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  if (auto end = id.find('\n'); end != std::string::npos) id.resize(end);
  return id;
}

// Kills the web processes the program started, as a crash would; how many there were.
inline int kill_web_processes(const ChildProcess& program) {
  std::istringstream pids(
      command_output("pgrep -P " + std::to_string(program.pid()) + " WebKitWebProces 2>/dev/null"));
  int killed = 0;
  for (pid_t pid = 0; pids >> pid; ++killed) ::kill(pid, SIGKILL);
  return killed;
}

class ProgramHome {
 public:
  ProgramHome() = default;
  ~ProgramHome() { watchdog::forget_log(error_file()); }

  // Points this process's environment, which the program inherits, at these folders and at
  // `display`, with no session bus and no accessibility bus. The debug switch is left as it is.
  void enter(const std::string& display) const {
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("HOME", root().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path config_dir() const { return root() / "config" / "com.brimlow"; }
  std::filesystem::path runtime_dir() const { return root() / "runtime"; }
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }
  std::filesystem::path error_file() const { return root() / "stderr.txt"; }
  std::string errors() const { return read_text(error_file()); }

  // The program with these arguments and its standard error appended to error_file().
  std::optional<ChildProcess> start(std::vector<std::string> args = {}) const {
    const int fd = ::open(error_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    watchdog::watch_log(error_file());
    args.insert(args.begin(), BRIMLOW_PROGRAM);
    auto child = ChildProcess::spawn(args, -1, fd);
    ::close(fd);
    return child;
  }

 private:
  TempDir root_;
};

// Text of `length` characters, both cases, digits and a dash, that no key repeats in a row: what
// tests type in bursts to see every key arrive once and in order.
inline std::string typed_text(std::size_t length) {
  constexpr std::string_view kKeys =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kKeys[(i * 7 + i / kKeys.size()) % kKeys.size()];
  return text;
}

}  // namespace brimlow::test
