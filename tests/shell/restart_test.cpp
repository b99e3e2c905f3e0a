// A restart starts the same executable again with the same arguments, or with those the program
// set for it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/display.hpp"

namespace brimlow {
namespace {

TEST(RestartTest, StartsTheSameProgramWithTheArgumentsSetForIt) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("brimlow-restart-test-" + std::to_string(::getpid()));
  auto display = test::PrivateDisplay::start(home);
  ASSERT_TRUE(display) << display.error();
  unsetenv("BRIMLOW_PROBE_RESTARTED");
  const std::string command =
      std::string(BRIMLOW_RESTART_PROBE) + " --minimized --capture 'two words'";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out)) text += buffer;
  const int status = pclose(out);
  EXPECT_EQ(text, "restarted with --minimized|two words|\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace brimlow
