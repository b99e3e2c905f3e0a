#include "shell/display.hpp"

#include "support/test_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

extern char** environ;

namespace brimlow::test {

std::expected<PrivateDisplay, std::string> PrivateDisplay::start(
    const std::filesystem::path& home) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected("pipe failed");
  // Xvfb writes the display number it chose to this descriptor once it accepts clients.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb",         "-displayfd", fd_text, "-screen", "0",
                                   "1280x1024x24", "-nolisten",  "tcp",   "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected("cannot start Xvfb");
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 60000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    stop_process(pid);
    return std::unexpected("Xvfb did not report its display");
  }

  const std::string name = ":" + number;
  setenv("DISPLAY", name.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const auto dir = home / var;
    std::filesystem::create_directories(dir);
    setenv(var, dir.c_str(), 1);
  }
  // A private runtime folder and home: the single-instance socket of a parallel test or of a
  // developer's running copy is never found, and none is left for them.
  const auto runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  // No desktop files: nothing can be launched by the URL opener.
  setenv("XDG_DATA_DIRS", (home / "no-data-dirs").c_str(), 1);
  return PrivateDisplay(pid, name);
}

PrivateDisplay::PrivateDisplay(PrivateDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

PrivateDisplay::~PrivateDisplay() {
  stop_process(pid_);
}

}  // namespace brimlow::test
