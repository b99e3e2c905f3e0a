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

#include "settings/record.hpp"
#include "share/share_server.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    ::pclose(out);
  }
  return text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShareProgramTest, UploadAfterCaptureCopiesTheLinkAndOpensTheNotice) {
  auto x = XServer::start("1280x800x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  share::test::ShareServer server;
  TempDir root;
  const auto config = root.path() / "config" / "com.brimlow";
  const auto runtime = root.path() / "runtime";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("DISPLAY", x->display.c_str(), 1);
  ::setenv("HOME", root.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // traces for a failure report

  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.cli_triggers = true;
  stored.after_capture = settings::AfterCapture::kUpload;
  stored.save_dir = (root.path() / "shots").string();
  stored.last_version = "1.2.1";
  stored.upload_server = server.address();
  std::ofstream(config / "settings.json") << settings::settings_to_file_text(stored);

  const auto errors_path = root.path() / "stderr.txt";
  const int fd = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto program = ChildProcess::spawn({BRIMLOW_PROGRAM, "--capture-full"}, -1, fd);
  ::close(fd);
  ASSERT_TRUE(program);

  const std::string link = server.address() + "/s/m1";
  EXPECT_TRUE(wait_until(
      [&] { return command_output("xclip -selection clipboard -o 2>/dev/null") == link; }, {}, 30s))
      << read_text(errors_path);
  EXPECT_TRUE(wait_until(
      [] {
        return !command_output("xdotool search --onlyvisible --name '^Brimlow share$' 2>/dev/null")
                    .empty();
      },
      {}, 30s))
      << read_text(errors_path);
  EXPECT_NE(read_text(config / "shares.json").find("\"id\": \"m1\""), std::string::npos);
  EXPECT_EQ(server.requests_to("register").size(), 1u);
  // The PNG of the whole screen arrived.
  const std::string png = server.uploaded_bytes();
  EXPECT_TRUE(png.starts_with("\x89PNG")) << png.size();
}

}  // namespace
}  // namespace brimlow::test
