// A restart starts the same executable again with the same arguments, or with those the program
// set for it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/display.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

TEST(RestartTest, StartsTheSameProgramWithTheArgumentsSetForIt) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("brimlow-restart-test-" + std::to_string(::getpid()));
  auto display = test::PrivateDisplay::start(home);
  ASSERT_TRUE(display) << display.error();
  unsetenv("BRIMLOW_PROBE_RESTARTED");
  const test::ProgramRun run =
      test::run_for_output({BRIMLOW_RESTART_PROBE, "--minimized", "--capture", "two words"});
  EXPECT_EQ(run.out, "restarted with --minimized|two words|\n");
  EXPECT_EQ(run.status, 7);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace brimlow
