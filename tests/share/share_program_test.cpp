// The program itself under a private Xvfb: a full-screen capture whose after-capture action is
// "upload" goes to a loopback share server, puts the link on the clipboard and opens the notice.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "settings/settings_record.hpp"
#include "share/share_server.hpp"
#include "support/program_home.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

TEST(ShareProgramTest, UploadAfterCaptureCopiesTheLinkAndOpensTheNotice) {
  auto x = XServer::start("1280x800x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  share::test::ShareServer server;
  ProgramHome home;
  const auto config = home.config_dir();
  std::filesystem::create_directories(config);
  home.enter(x->display);
  ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // traces for a failure report

  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.cli_triggers = true;
  stored.after_capture = settings::AfterCapture::kUpload;
  stored.save_dir = (home.root() / "shots").string();
  stored.last_version = "1.2.1";
  stored.upload_server = server.address();
  std::ofstream(config / "settings.json") << settings::settings_to_file_text(stored);

  auto program = home.start({"--capture-full"});
  ASSERT_TRUE(program);

  const std::string link = server.address() + "/s/m1";
  EXPECT_TRUE(wait_until(
      [&] { return command_output("xclip -selection clipboard -o 2>/dev/null") == link; }, {}, 60s))
      << home.errors();
  EXPECT_TRUE(wait_until([] { return !visible_window("Brimlow share").empty(); }, {}, 60s))
      << home.errors();
  EXPECT_NE(read_text(config / "shares.json").find("\"id\": \"m1\""), std::string::npos);
  EXPECT_EQ(server.requests_to("register").size(), 1u);
  // The PNG of the whole screen arrived.
  const std::string png = server.uploaded_bytes();
  EXPECT_TRUE(png.starts_with("\x89PNG")) << png.size();
}

}  // namespace
}  // namespace brimlow::test
