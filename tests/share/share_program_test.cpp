// The program itself under a private Xvfb: a full-screen capture whose after-capture action is
// "upload" goes to a loopback share server, puts the link on the clipboard and opens the notice;
// with the list of shares unwritable the notice still offers to delete the link.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen/screen.hpp"
#include "settings/settings_record.hpp"
#include "share/share_server.hpp"
#include "support/program_home.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

// A rectangle in pixels; a window's place on the screen and its size, as X tells them.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> window_geometry(const std::string& window) {
  std::istringstream geometry(
      command_output(fmt::format("xdotool getwindowgeometry --shell {} 2>/dev/null", window)));
  std::map<std::string, int> at;
  for (std::string line; std::getline(geometry, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      at[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
  }
  if (at["WIDTH"] <= 0 || at["HEIGHT"] <= 0) return std::nullopt;
  return Geometry{at["X"], at["Y"], at["WIDTH"], at["HEIGHT"]};
}

// Where the page has drawn the window's card, 16 pixels in from its edges: its top border and
// a pixel of its top padding, halfway across, then the same two at its bottom.
struct CardEdges {
  std::uint32_t top_border = 0, top_inside = 0, bottom_inside = 0, bottom_border = 0;
};
std::optional<CardEdges> card_edges(const std::string& window) {
  auto at = window_geometry(window);
  if (!at || at->height <= 40) return std::nullopt;
  auto grabber = platform::make_xcb_screen_grabber();
  if (!grabber) return std::nullopt;
  auto grab =
      (*grabber)->grab(at->x + at->width / 2, at->y, 1, static_cast<std::uint32_t>(at->height));
  if (!grab) return std::nullopt;
  auto colour = [&](int y) {
    const std::uint8_t* p = grab->bgrx + grab->bgrx_stride * static_cast<std::size_t>(y);
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  };
  return CardEdges{colour(16), colour(22), colour(at->height - 23), colour(at->height - 17)};
}

// The buttons of the notice's view as the page last told of them (debug log), in order, with
// where they are in its window (CSS pixels). Every view ends with Close.
std::vector<std::pair<std::string, Geometry>> notice_buttons(const std::string& log) {
  constexpr std::string_view kLine = "[ui] share notice: control \"";
  std::vector<std::pair<std::string, Geometry>> all;
  for (std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
    const std::size_t name = at + kLine.size();
    const std::size_t quote = log.find("\" at ", name);
    if (quote == std::string::npos) break;
    std::istringstream fields(log.substr(quote + 5, log.find('\n', quote) - quote - 5));
    Geometry button;
    if (fields >> button.x >> button.y >> button.width >> button.height) {
      all.emplace_back(log.substr(name, quote - name), button);
    }
  }
  if (all.empty() || all.back().first != "Close") return {};
  auto start = std::prev(all.end());
  while (start != all.begin() && std::prev(start)->first != "Close") --start;
  return {start, all.end()};
}

// Whether the screen shows the danger colour (Delete's label, the explanation) inside `rect`.
bool shows_danger_colour(const Geometry& rect) {
  auto grabber = platform::make_xcb_screen_grabber();
  if (!grabber || rect.width <= 0 || rect.height <= 0) return false;
  auto grab = (*grabber)->grab(rect.x, rect.y, static_cast<std::uint32_t>(rect.width),
                               static_cast<std::uint32_t>(rect.height));
  if (!grab) return false;
  for (int y = 0; y < rect.height; ++y) {
    const std::uint8_t* row = grab->bgrx + grab->bgrx_stride * static_cast<std::size_t>(y);
    for (int x = 0; x < rect.width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      if (p[2] > 200 && p[1] < 120 && p[0] < 120) return true;
    }
  }
  return false;
}

void write_upload_settings(const std::filesystem::path& config, const ProgramHome& home,
                           const share::test::ShareServer& server, std::string install_id = "") {
  std::filesystem::create_directories(config);
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.cli_triggers = true;
  stored.after_capture = settings::AfterCapture::kUpload;
  stored.save_dir = (home.root() / "shots").string();
  stored.last_version = "1.2.1";
  stored.upload_server = server.address();
  stored.install_id = std::move(install_id);
  std::ofstream(config / "settings.json") << settings::settings_to_file_text(stored);
}

TEST(ShareProgramTest, UploadAfterCaptureCopiesTheLinkAndOpensTheNotice) {
  auto x = XServer::start("1280x800x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  share::test::ShareServer server;
  ProgramHome home;
  const auto config = home.config_dir();
  home.enter(x->display);
  ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // traces for a failure report
  write_upload_settings(config, home, server);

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

// The list of shares cannot be written (a file size limit fails the write as a full disk does)
// under a configuration folder with a long path, which the notice's explanation names twice, so
// that it runs far past the window: the notice window, made for a kept link first, grows, and
// Delete from server and Close lie inside it and show.
TEST(ShareProgramTest, ALinkTheListCannotKeepHasItsButtonsInsideTheNotice) {
  auto x = XServer::start("1280x800x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  share::test::ShareServer server;
  ProgramHome home;
  home.enter(x->display);
  // A path of about 850 characters. The limit set below binds the shared memory that carries
  // messages of more than about 4 KB to the page as well: this path keeps the notice's below that.
  std::filesystem::path config_home = home.root() / "config";
  for (int i = 0; i < 4; ++i) config_home /= fmt::format("{:x<200}", i);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // the page's report of its buttons
  const auto config = config_home / "com.brimlow";
  // Registered before: the uploads have no settings to write.
  write_upload_settings(config, home, server, "install-1");

  // Its standard error reaches the log through a pipe and a copier of its own, which the limit
  // set on the program below does not bind.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto copier = ChildProcess::spawn(
      {"sh", "-c", "exec cat <&3 >>\"$0\"", home.error_file().string()}, pipe_fds[0]);
  auto program = ChildProcess::spawn({BRIMLOW_PROGRAM, "--capture-full"}, -1, pipe_fds[1]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(copier && program);
  watchdog::watch_log(home.error_file());
  auto clipboard_holds = [&](const std::string& link) {
    return wait_until(
        [&] { return command_output("xclip -selection clipboard -o 2>/dev/null") == link; }, {},
        60s);
  };
  std::string notice;
  auto notice_shows = [&] {
    return wait_until([&] { return !(notice = visible_window("Brimlow share")).empty(); }, {}, 60s);
  };
  // A kept link first: the notice's window and its web process are there before the limit,
  // which the processes the program starts later would inherit.
  ASSERT_TRUE(clipboard_holds(server.address() + "/s/m1")) << home.errors();
  ASSERT_TRUE(notice_shows()) << home.errors();
  const std::string kept = read_text(config / "shares.json");
  ASSERT_NE(kept.find("\"id\": \"m1\""), std::string::npos) << kept;

  rlimit limit{};
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  limit.rlim_cur = 256;  // less than any list of shares
  ASSERT_EQ(::prlimit(program->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  const std::string link = server.address() + "/s/unkept";
  server.set_share_url("{base}/s/unkept");
  ASSERT_EQ(run_command({BRIMLOW_PROGRAM, "--capture-full"}), 0);
  EXPECT_TRUE(clipboard_holds(link)) << home.errors();
  std::size_t told = std::string::npos;
  EXPECT_TRUE(wait_until(
      [&] {
        told = home.errors().find(link + " works, but it is not kept in the list of shares");
        return told != std::string::npos;
      },
      {}, 60s))
      << home.errors();
  EXPECT_EQ(read_text(config / "shares.json"), kept);

  ASSERT_TRUE(notice_shows()) << home.errors();
  // What the page said of its buttons since: Delete from server and Close, each within the card
  // (16 pixels in from the window's edges); on the screen, the explanation in the danger colour
  // above them and Delete's label where the page says.
  std::optional<Geometry> window;
  std::vector<std::pair<std::string, Geometry>> buttons;
  auto inside = [&](const Geometry& b) {
    return b.x >= 16 && b.y >= 16 && b.x + b.width <= window->width - 16 &&
           b.y + b.height <= window->height - 16;
  };
  const bool placed = wait_until(
      [&] {
        window = window_geometry(notice);
        const std::string log = home.errors();
        buttons = notice_buttons(log.substr(std::min(told, log.size())));
        if (!window || window->width != 480 || window->height != 296 || buttons.size() != 2 ||
            buttons[0].first != "Delete from server" || !inside(buttons[0].second) ||
            !inside(buttons[1].second)) {
          return false;
        }
        const Geometry& remove = buttons[0].second;
        return shows_danger_colour(
                   {window->x + 16, window->y + 16, window->width - 32, remove.y - 16}) &&
               shows_danger_colour(
                   {window->x + remove.x, window->y + remove.y, remove.width, remove.height});
      },
      {}, 60s);
  std::string seen = window ? fmt::format("window {}x{};", window->width, window->height)
                            : std::string("no window;");
  for (const auto& [name, b] : buttons) {
    seen += fmt::format(" {} at {} {} {}x{};", name, b.x, b.y, b.width, b.height);
  }
  EXPECT_TRUE(placed) << seen << "\n" << home.errors();
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace brimlow::test
