// The program itself under a private Xvfb: a full-screen capture whose after-capture action is
// "upload" goes to a loopback share server, puts the link on the clipboard and opens the notice.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/screen/screen.hpp"
#include "settings/settings_record.hpp"
#include "share/share_server.hpp"
#include "support/program_home.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

// Where the page has drawn the window's card, 16 pixels in from its edges: its top border and
// a pixel of its top padding, halfway across, then the same two at its bottom.
struct CardEdges {
  std::uint32_t top_border = 0, top_inside = 0, bottom_inside = 0, bottom_border = 0;
};
std::optional<CardEdges> card_edges(const std::string& window) {
  std::istringstream geometry(
      command_output(fmt::format("xdotool getwindowgeometry --shell {} 2>/dev/null", window)));
  std::map<std::string, int> at;
  for (std::string line; std::getline(geometry, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      at[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
  }
  if (at["WIDTH"] <= 0 || at["HEIGHT"] <= 40) return std::nullopt;
  auto grabber = platform::make_xcb_screen_grabber();
  if (!grabber) return std::nullopt;
  auto grab = (*grabber)->grab(at["X"] + at["WIDTH"] / 2, at["Y"], 1,
                               static_cast<std::uint32_t>(at["HEIGHT"]));
  if (!grab) return std::nullopt;
  auto colour = [&](int y) {
    const std::uint8_t* p = grab->bgrx + grab->bgrx_stride * static_cast<std::size_t>(y);
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  };
  const int height = at["HEIGHT"];
  return CardEdges{colour(16), colour(22), colour(height - 23), colour(height - 17)};
}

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
  std::string notice;
  EXPECT_TRUE(
      wait_until([&] { return !(notice = visible_window("Brimlow share")).empty(); }, {}, 60s))
      << home.errors();
  // No compositor runs here, so the window is shaped to its card: once the page has drawn it
  // (its border differs from its inside), the card reaches the bottom of that shape, with no
  // band of the window's own colour below it.
  std::optional<CardEdges> card;
  EXPECT_TRUE(wait_until(
      [&] {
        card = card_edges(notice);
        return card && card->top_border != card->top_inside &&
               card->bottom_border == card->top_border && card->bottom_inside == card->top_inside;
      },
      {}, 60s))
      << (card ? fmt::format("{:06x} {:06x} {:06x} {:06x}", card->top_border, card->top_inside,
                             card->bottom_inside, card->bottom_border)
               : "no window");
  EXPECT_NE(read_text(config / "shares.json").find("\"id\": \"m1\""), std::string::npos);
  EXPECT_EQ(server.requests_to("register").size(), 1u);
  // The PNG of the whole screen arrived.
  const std::string png = server.uploaded_bytes();
  EXPECT_TRUE(png.starts_with("\x89PNG")) << png.size();
}

}  // namespace
}  // namespace brimlow::test
