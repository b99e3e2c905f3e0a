// The program itself after an update: a stored `lastVersion` of another version opens the
// update notice at start and the running version is recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/record.hpp"
#include "support/test_servers.hpp"
#include "update/signing.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
  }
  return text;
}

TEST(UpdateProgramTest, StartAfterAnUpdateShowsTheNoticeAndStoresTheVersion) {
  auto x = XServer::start("1920x1080x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  TempDir root;
  const auto config = root.path() / "config" / "com.brimlow";
  const auto runtime = root.path() / "runtime";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("DISPLAY", x->display.c_str(), 1);
  ::setenv("HOME", root.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.check_updates = false;
  stored.last_version = "1.0.0";
  write_text(config / "settings.json", settings::settings_to_file_text(stored));

  const auto errors = root.path() / "stderr.txt";
  const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto program = ChildProcess::spawn({BRIMLOW_PROGRAM}, -1, fd);
  ::close(fd);
  ASSERT_TRUE(program);

  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(config / "settings.json").find("\"lastVersion\": \"1.2.1\"") !=
               std::string::npos;
      },
      {}, 20s))
      << read_text(errors);
  // Shown by the page once it has its status (update_ready).
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = command_output("xdotool search --onlyvisible --name '^Brimlow update$'");
        return !window.empty();
      },
      {}, 20s))
      << read_text(errors);
  const std::string geometry =
      command_output("xdotool getwindowgeometry " + window.substr(0, window.find('\n')));
  EXPECT_NE(geometry.find("Geometry: 392x170"), std::string::npos) << geometry;
}

}  // namespace
}  // namespace brimlow::test
