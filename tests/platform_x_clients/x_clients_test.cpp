// Ending another process's X connection, on a private X server: an ffmpeg grabbing the screen
// finds its next request failed and ends by itself, and a process without a connection is named.

#include "platform/x_clients/x_clients.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_servers.hpp"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::XServer;

TEST(XClients, EndingAGrabbingFfmpegsConnectionEndsItAndAProcessWithoutOneIsNamed) {
  auto x = XServer::start("320x240x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  // Ended while it grabs, as a recording's stop ends it (its progress on a pipe tells when). One
  // ended the instant its connection showed was seen to grab on.
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  auto grab =
      ChildProcess::spawn({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-progress", "pipe:3", "-f",
                           "x11grab", "-framerate", "30", "-i", x->display, "-f", "null", "-"},
                          progress[1]);
  ::close(progress[1]);
  ASSERT_TRUE(grab);
  FILE* lines = ::fdopen(progress[0], "r");
  ASSERT_NE(lines, nullptr);
  char line[256];
  bool grabbing = false;
  while (!grabbing && std::fgets(line, sizeof line, lines)) {
    grabbing = std::string_view(line).starts_with("frame=") && std::atoi(line + 6) > 0;
  }
  ASSERT_TRUE(grabbing);
  auto found = platform::find_x_client(x->display, grab->pid());
  ASSERT_TRUE(found) << found.error();
  auto& client = *found;
  ASSERT_TRUE(client->end());
  // Its next grab fails, and it finishes as at the end of its input.
  EXPECT_EQ(grab->wait(60s), 0);
  std::fclose(lines);

  auto idle = ChildProcess::spawn({"sleep", "60"});
  ASSERT_TRUE(idle);
  const auto none = platform::find_x_client(x->display, idle->pid());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "process " + std::to_string(idle->pid()) +
                              " has no connection to the X display \"" + x->display + "\"");
  EXPECT_FALSE(platform::find_x_client(":98765", grab->pid()));
}

}  // namespace
}  // namespace brimlow
