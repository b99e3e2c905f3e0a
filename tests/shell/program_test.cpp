// The program itself under a private X server: it keeps running with no window shown, and makes
// its settings window only when asked for it.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/display.hpp"
#include "support/test_servers.hpp"

extern char** environ;

namespace brimlow {
namespace {

using test::command_output;

TEST(ProgramTest, KeepsRunningWithNoWindowShownAndShowsTheSettingsWindowWhenAsked) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("brimlow-program-test-" + std::to_string(::getpid()));
  auto display = test::PrivateDisplay::start(home);
  ASSERT_TRUE(display) << display.error();

  // Without a session bus the tray icon falls back to an XEmbed icon, whose images GTK can only
  // load with the system's MIME data.
  setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  char program[] = BRIMLOW_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);

  // The warm-up, the last step of the start, has made the hidden overlay windows: the program
  // has gone through its whole start and is still there, with nothing shown.
  EXPECT_TRUE(test::wait_until(
      [] { return !command_output("xdotool search --name '^Capture$' 2>/dev/null").empty(); }, {},
      std::chrono::seconds(60)));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended by itself";
  EXPECT_EQ(command_output("xdotool search --onlyvisible --name '^Brimlow Settings$' 2>/dev/null"),
            "");

  // A second start shows the settings window.
  pid_t second = -1;
  ASSERT_EQ(posix_spawn(&second, program, nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(test::wait_until([&] { return waitpid(second, &status, WNOHANG) == second; }, {},
                               std::chrono::seconds(60)))
      << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(test::wait_until(
      [] {
        return !command_output(
                    "xdotool search --onlyvisible --name '^Brimlow Settings$' 2>/dev/null")
                    .empty();
      },
      {}, std::chrono::seconds(60)));
  test::stop_process(pid);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace brimlow
