// The program itself under a private X server: it starts with its hidden settings window and keeps
// running with no window shown.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/display.hpp"

extern char** environ;

namespace brimlow {
namespace {

std::string run_text(const std::string& command) {
  std::string text;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, out)) text += buffer;
    pclose(out);
  }
  return text;
}

TEST(ProgramTest, KeepsRunningWithItsHiddenSettingsWindow) {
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

  // The declared window exists (unmapped) once the shell is built.
  std::string found;
  for (int i = 0; i < 100 && found.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = run_text("xdotool search --name '^Brimlow Settings$' 2>/dev/null");
  }
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(run_text("xdotool search --onlyvisible --name '^Brimlow Settings$' 2>/dev/null"), "");

  std::this_thread::sleep_for(std::chrono::seconds(2));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended by itself";
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace brimlow
