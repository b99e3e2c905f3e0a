// The program itself under a private Xvfb: a full-screen capture whose after-capture action is
// "upload" goes to a loopback share server, puts the link on the clipboard and opens the notice;
// with the list of shares unwritable the notice still offers to delete the link, and keeps
// offering it through a focus that leaves, a close request, its window destroyed by another
// program and later uploads, until Close, its window grown to show every such link with its
// Delete.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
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

#include <nlohmann/json.hpp>

#include "platform/screen/screen.hpp"
#include "settings/settings_record.hpp"
#include "share/share_program.hpp"
#include "share/share_server.hpp"
#include "support/fake_notifications.hpp"
#include "support/program_home.hpp"

// Last: it brings in Xlib's macros.
#include "support/close_request.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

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

// What the page last told of the buttons of the notice's view (debug log), in order: for each,
// its name and the rest of its line. Every view ends with Close.
std::vector<std::pair<std::string, std::string>> notice_button_lines(const std::string& log) {
  constexpr std::string_view kLine = "[ui] share notice: control \"";
  std::vector<std::pair<std::string, std::string>> all;
  for (std::size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + 1)) {
    const std::size_t name = at + kLine.size();
    const std::size_t quote = log.find("\" at ", name);
    if (quote == std::string::npos) break;
    all.emplace_back(log.substr(name, quote - name),
                     log.substr(quote + 5, log.find('\n', quote) - quote - 5));
  }
  if (all.empty() || all.back().first != "Close") return {};
  auto start = std::prev(all.end());
  while (start != all.begin() && std::prev(start)->first != "Close") --start;
  return {start, all.end()};
}

// The buttons of the notice's view as the page last told of them, with where they are in its
// window (CSS pixels). `live`: only once they take a press (none told as inert), else none.
std::vector<std::pair<std::string, Geometry>> notice_buttons(const std::string& log,
                                                             bool live = false) {
  std::vector<std::pair<std::string, Geometry>> buttons;
  for (const auto& [name, rest] : notice_button_lines(log)) {
    std::istringstream fields(rest);
    Geometry button;
    if (!(fields >> button.x >> button.y >> button.width >> button.height)) return {};
    for (std::string flag; fields >> flag;) {
      if (live && flag == "inert") return {};
    }
    buttons.emplace_back(name, button);
  }
  return buttons;
}

// Those of them that the user would have to scroll to (the page marks them).
std::vector<std::string> clipped_buttons(const std::string& log) {
  std::vector<std::string> clipped;
  for (const auto& [name, rest] : notice_button_lines(log)) {
    if (rest.ends_with(" clipped")) clipped.push_back(name);
  }
  return clipped;
}

// The height the notice was last given for its page's need (debug log), and that need.
struct Fit {
  double height = 0, wanted = 0;
};
std::optional<Fit> last_fit(const std::string& log) {
  constexpr std::string_view kLine = "share notice: fitted to ";
  const std::size_t at = log.rfind(kLine);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(log.substr(at + kLine.size(), log.find('\n', at) - at - kLine.size()));
  Fit fit;
  std::string for_word;
  if (!(fields >> fit.height >> for_word >> fit.wanted) || for_word != "for") return std::nullopt;
  return fit;
}

// Whether the window lies wholly on the 1280 x 800 screen of these tests.
bool on_screen(const Geometry& window) {
  return window.x >= 0 && window.y >= 0 && window.x + window.width <= 1280 &&
         window.y + window.height <= 800;
}

// The buttons as a failure report lists them.
std::string buttons_text(const std::vector<std::pair<std::string, Geometry>>& buttons) {
  std::string text;
  for (const auto& [name, b] : buttons) {
    text += fmt::format(" {} at {} {} {}x{};", name, b.x, b.y, b.width, b.height);
  }
  return text;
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

bool clipboard_holds(const std::string& link) {
  return wait_until(
      [&] { return command_output("xclip -selection clipboard -o 2>/dev/null") == link; }, {}, 60s);
}

// The notice's window once it shows, or empty.
std::string shown_notice() {
  std::string notice;
  wait_until([&] { return !(notice = visible_window("Brimlow share")).empty(); }, {}, 60s);
  return notice;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives the notice the keyboard focus and clicks into it (on its logo), as the user does before
// going on elsewhere, until the program says it was clicked into.
bool engage(const std::string& notice, const ProgramHome& home) {
  constexpr std::string_view kEngaged = "share notice: engaged";
  const std::size_t before = count_of(home.errors(), kEngaged);
  const auto at = window_geometry(notice);
  if (!at || run_command({"xdotool", "windowfocus", "--sync", notice}) != 0 ||
      run_command({"xdotool", "mousemove", std::to_string(at->x + 52), std::to_string(at->y + 50),
                   "click", "1"}) != 0) {
    return false;
  }
  return wait_until([&] { return count_of(home.errors(), kEngaged) > before; }, {}, 60s);
}

// Takes the pointer to the screen's bottom-left corner, off the notice, and gives the keyboard
// focus to the root window there, as a click on the desktop does: the window that had it loses
// it. (With no window manager a window keeps the keys of a root focus while the pointer is on it.)
bool focus_elsewhere() {
  const std::string info = command_output("xwininfo -root 2>/dev/null");
  const auto at = info.find("Window id: ");
  if (at == std::string::npos) return false;
  const unsigned long root = std::strtoul(info.c_str() + at + 11, nullptr, 16);
  return run_command({"xdotool", "mousemove", "0", "799"}) == 0 &&
         run_command({"xdotool", "windowfocus", "--sync", std::to_string(root)}) == 0;
}

// Clicks the middle of a button the page told of (CSS pixels of the notice's window).
bool click_button(const std::string& notice, const Geometry& button) {
  const auto at = window_geometry(notice);
  return at &&
         run_command({"xdotool", "mousemove", std::to_string(at->x + button.x + button.width / 2),
                      std::to_string(at->y + button.y + button.height / 2), "click", "1"}) == 0;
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

  EXPECT_TRUE(clipboard_holds(server.address() + "/s/m1")) << home.errors();
  const std::string notice = shown_notice();
  EXPECT_FALSE(notice.empty()) << home.errors();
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
// that it runs far past the window's base height: the notice window, made for a kept link first,
// grows to all its page needs, on the screen, and Delete from server and Close lie inside it,
// in view, and show. An end signal (a log-out) then ends the program, which names the link it
// still holds on standard error and in a notification.
TEST(ShareProgramTest, ALinkTheListCannotKeepHasItsButtonsInsideTheNotice) {
  auto x = XServer::start("1280x800x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  share::test::ShareServer server;
  ProgramHome home;
  home.enter(x->display);
  auto bus = SessionBus::start();
  ASSERT_TRUE(bus);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
  FakeNotifications notices(bus->address, 0ms);
  ASSERT_TRUE(notices.ready());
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

  auto [copier, program] = start_piped(home, {"--capture-full"});
  ASSERT_TRUE(copier && program);
  // A kept link first: the notice's window and its web process are there before the limit,
  // which the processes the program starts later would inherit.
  ASSERT_TRUE(clipboard_holds(server.address() + "/s/m1")) << home.errors();
  std::string notice = shown_notice();
  ASSERT_FALSE(notice.empty()) << home.errors();
  const std::string kept = read_text(config / "shares.json");
  ASSERT_NE(kept.find("\"id\": \"m1\""), std::string::npos) << kept;

  ASSERT_TRUE(limit_file_size(*program));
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

  notice = shown_notice();
  ASSERT_FALSE(notice.empty()) << home.errors();
  // What the page said of its buttons since: Delete from server and Close, each within the card
  // (16 pixels in from the window's edges); on the screen, the explanation in the danger colour
  // above them and Delete's label where the page says.
  std::optional<Geometry> window;
  std::vector<std::pair<std::string, Geometry>> buttons;
  std::optional<Fit> fit;
  auto inside = [&](const Geometry& b) {
    return b.x >= 16 && b.y >= 16 && b.x + b.width <= window->width - 16 &&
           b.y + b.height <= window->height - 16;
  };
  const bool placed = wait_until(
      [&] {
        window = window_geometry(notice);
        const std::string log = home.errors().substr(std::min(told, home.errors().size()));
        buttons = notice_buttons(log);
        fit = last_fit(log);
        // Given all it asked for: its texts need no scrolling.
        if (!window || window->width != 480 || !fit || fit->height != fit->wanted ||
            window->height != fit->height || window->height <= 296 || !on_screen(*window) ||
            buttons.size() != 2 || buttons[0].first != "Delete from server" ||
            !inside(buttons[0].second) || !inside(buttons[1].second) ||
            !clipped_buttons(log).empty()) {
          return false;
        }
        const Geometry& remove = buttons[0].second;
        return shows_danger_colour(
                   {window->x + 16, window->y + 16, window->width - 32, remove.y - 16}) &&
               shows_danger_colour(
                   {window->x + remove.x, window->y + remove.y, remove.width, remove.height});
      },
      {}, 60s);
  EXPECT_TRUE(placed) << (window ? fmt::format("window {}x{} at {},{};", window->width,
                                               window->height, window->x, window->y)
                                 : std::string("no window;"))
                      << (fit ? fmt::format(" fitted to {} for {};", fit->height, fit->wanted)
                              : std::string(" not fitted;"))
                      << buttons_text(buttons) << "\n"
                      << home.errors();
  EXPECT_TRUE(program->running());

  // The list still cannot take it: named by its address and expiry, never by its delete token,
  // and left live on the server.
  ASSERT_TRUE(program->signal(SIGTERM));
  EXPECT_EQ(program->wait(), 0) << home.errors();
  const std::string named = fmt::format(
      "Brimlow is quitting: the link {} (expires 2099-01-01 00:00 UTC) could not be kept in the "
      "list of shares (cannot write {}: File too large); it stays on the server until then and "
      "cannot be deleted from Brimlow.",
      link, (config / "shares.json").string());
  std::string errors;
  // Its copier may still be passing the last lines on.
  EXPECT_TRUE(wait_until(
      [&] { return count_of(errors = home.errors(), "[share] " + named + "\n") == 1; }, {}, 60s))
      << errors;
  EXPECT_EQ(errors.find("delete-token"), std::string::npos) << errors;
  EXPECT_EQ(notices.bodies(), std::vector<std::string>{named});
  EXPECT_TRUE(server.requests_to("delete").empty());
  EXPECT_EQ(read_text(config / "shares.json"), kept);
}

// The notice of a link the list of shares could not keep is the only way left to delete it: it
// stays as the focus leaves it after a click (a kept link's notice hides) and as a window manager
// asks it to close, shows again in a new window when another program destroys it, later uploads
// show their own link with the earlier ones' Deletes still there, every button in view without a
// scroll as they add up (1, 2, then 3 links), a press that began before a later link showed does
// nothing (neither Close forgets that link nor Delete deletes it), and Close takes it away; a
// close request then closes the next notice, at its base size, as it does a kept link's.
TEST(ShareProgramTest, ALinkTheListCannotKeepStaysDeletableUntilClosed) {
  auto x = XServer::start("1280x800x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  share::test::ShareServer server;
  ProgramHome home;
  home.enter(x->display);
  ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // its notice's traces and the page's report of its buttons
  write_upload_settings(home.config_dir(), home, server, "install-1");
  auto [copier, program] = start_piped(home, {"--capture-full"});
  ASSERT_TRUE(copier && program);

  ASSERT_TRUE(clipboard_holds(server.address() + "/s/m1")) << home.errors();
  std::string notice = shown_notice();
  ASSERT_FALSE(notice.empty()) << home.errors();
  ASSERT_TRUE(engage(notice, home)) << home.errors();
  ASSERT_TRUE(focus_elsewhere());
  EXPECT_TRUE(wait_until([&] { return visible_window("Brimlow share").empty(); }, {}, 60s))
      << home.errors();

  ASSERT_TRUE(limit_file_size(*program));
  // Uploads one unkept link and waits for its notice; where the log stood when it was told.
  auto share_unkept = [&](const std::string& id) -> std::size_t {
    server.script("complete", {completed(server, id)});
    const std::string link = server.address() + "/s/" + id;
    if (run_command({BRIMLOW_PROGRAM, "--capture-full"}) != 0 || !clipboard_holds(link)) {
      return std::string::npos;
    }
    std::size_t told = std::string::npos;
    wait_until(
        [&] {
          told = home.errors().find(link + " works, but it is not kept in the list of shares");
          return told != std::string::npos;
        },
        {}, 60s);
    return told;
  };
  const std::size_t told_u1 = share_unkept("u1");
  ASSERT_NE(told_u1, std::string::npos) << home.errors();
  notice = shown_notice();
  ASSERT_FALSE(notice.empty()) << home.errors();
  ASSERT_TRUE(engage(notice, home)) << home.errors();
  ASSERT_TRUE(focus_elsewhere());
  EXPECT_TRUE(wait_until(
      [&] {
        return home.errors().find(
                   "share notice: stays as the focus leaves: it alone can delete "
                   "1 link") != std::string::npos;
      },
      {}, 60s))
      << home.errors();
  EXPECT_EQ(visible_window("Brimlow share"), notice);
  // A close request (the frame's close button, Alt+F4) is refused: the same window stays mapped.
  auto close_refused = [&](std::string_view links) {
    const std::string said = fmt::format(
        "share notice: stays on a close request: it alone can "
        "delete {}",
        links);
    const std::size_t before = count_of(home.errors(), said);
    return ask_to_close(notice) &&
           wait_until([&] { return count_of(home.errors(), said) > before; }, {}, 60s) &&
           visible_window("Brimlow share") == notice;
  };
  EXPECT_TRUE(close_refused("1 link")) << home.errors();

  std::optional<Geometry> window;
  std::vector<std::pair<std::string, Geometry>> buttons;
  std::vector<std::string> clipped;
  auto button = [&](const std::string& name) -> std::optional<Geometry> {
    for (const auto& [named, at] : buttons) {
      if (named == name && at.x >= 0 && at.y >= 0 && at.x + at.width <= window->width &&
          at.y + at.height <= window->height) {
        return at;
      }
    }
    return std::nullopt;
  };
  // Waits until the page, since `from` in the log, tells of a view of these buttons, in this
  // order, each inside the window and none marked as one to scroll to (`live`: taking presses by
  // then), and the window lies on the screen: every Delete of a link only the notice can delete,
  // and Close, takes a click without a scroll.
  auto told_of = [&](std::size_t from, const std::vector<std::string>& names, bool live) {
    return wait_until(
        [&] {
          window = window_geometry(notice);
          const std::string log = home.errors().substr(std::min(from, home.errors().size()));
          buttons = notice_buttons(log, live);
          clipped = clipped_buttons(log);
          return window && on_screen(*window) && clipped.empty() &&
                 buttons.size() == names.size() &&
                 std::ranges::equal(buttons, names, {}, [](const auto& b) { return b.first; }) &&
                 std::ranges::all_of(names, [&](const auto& name) { return button(name).has_value(); });
        },
        {}, 60s);
  };
  auto view_text = [&] {
    return (window ? fmt::format("window {}x{} at {},{};", window->width, window->height, window->x,
                                 window->y)
                   : std::string("no window;")) +
           buttons_text(buttons) + fmt::format(" clipped: {};", fmt::join(clipped, ", "));
  };
  auto pointer_to = [&](const Geometry& b) {
    return run_command({"xdotool", "mousemove", std::to_string(window->x + b.x + b.width / 2),
                        std::to_string(window->y + b.y + b.height / 2)}) == 0;
  };
  constexpr std::string_view kRefused = "share notice: a press came before its buttons settled";
  const std::string own_delete = "Delete from server";
  auto held_delete = [&](std::string_view id) {
    return fmt::format("Delete {}/s/{} from server", server.address(), id);
  };
  // The user's pointer rests on a live button of the notice, its mouse button goes down, the
  // next unkept upload ends and its notice shows in the same window, and the mouse button comes
  // up on the same button, wherever the new view put it once it settled (taking presses again, so
  // that the button no longer moves): the press began on what came before, so it does nothing.
  // Gives where the log stood when the upload was told.
  auto press_across_upload = [&](const std::string& name, std::size_t from,
                                 const std::vector<std::string>& view, const std::string& id,
                                 const std::vector<std::string>& next_view) -> std::size_t {
    if (!told_of(from, view, true) || !pointer_to(*button(name)) ||
        run_command({"xdotool", "mousedown", "1"}) != 0) {
      return std::string::npos;
    }
    const std::size_t refused = count_of(home.errors(), kRefused);
    const std::size_t told = share_unkept(id);
    const bool moved = told != std::string::npos && told_of(told, next_view, true) &&
                       pointer_to(*button(name));
    if (run_command({"xdotool", "mouseup", "1"}) != 0 || !moved) return std::string::npos;
    if (!wait_until([&] { return count_of(home.errors(), kRefused) > refused; }, {}, 60s)) {
      return std::string::npos;
    }
    return told;
  };

  // Destroyed by another program, which asks nothing: the notice shows again at once, in a new
  // window where the old one was and at its size. The later steps use it.
  ASSERT_TRUE(told_of(told_u1, {own_delete, "Close"}, true)) << view_text() << "\n" << home.errors();
  const auto was = window;
  ASSERT_TRUE(destroy_from_outside(notice));
  std::size_t remade = std::string::npos;
  ASSERT_TRUE(wait_until(
      [&] {
        remade = home.errors().find(
            "[share] another program destroyed the notice's window while it alone could delete "
            "1 link: it shows again");
        return remade != std::string::npos && !(notice = visible_window("Brimlow share")).empty();
      },
      {}, 60s))
      << home.errors();
  // The same page as before, its buttons where it last said.
  ASSERT_TRUE(told_of(0, {own_delete, "Close"}, true)) << view_text() << "\n" << home.errors();
  EXPECT_TRUE(wait_until(
      [&] {
        window = window_geometry(notice);
        return window && window->x == was->x && window->y == was->y &&
               window->width == was->width && window->height == was->height;
      },
      {}, 60s))
      << view_text() << fmt::format(" was {}x{} at {},{}", was->width, was->height, was->x, was->y);

  // Close pressed on u1's notice, released once u2's shows: both stay, each with its Delete.
  const std::size_t told_u2 = press_across_upload("Close", told_u1, {own_delete, "Close"}, "u2",
                                                  {held_delete("u1"), own_delete, "Close"});
  ASSERT_NE(told_u2, std::string::npos) << view_text() << "\n" << home.errors();
  ASSERT_TRUE(told_of(told_u2, {held_delete("u1"), own_delete, "Close"}, true))
      << view_text() << "\n"
      << home.errors();
  EXPECT_EQ(visible_window("Brimlow share"), notice);
  EXPECT_EQ(count_of(home.errors(), "stays as it is closed"), 0u) << home.errors();
  EXPECT_TRUE(close_refused("2 links")) << home.errors();

  // Delete from server pressed on u2's notice, released once u3's shows: nothing is deleted,
  // u3's own Delete is still there and takes the next press.
  const std::size_t told_u3 =
      press_across_upload(own_delete, told_u2, {held_delete("u1"), own_delete, "Close"}, "u3",
                          {held_delete("u1"), held_delete("u2"), own_delete, "Close"});
  ASSERT_NE(told_u3, std::string::npos) << view_text() << "\n" << home.errors();
  EXPECT_TRUE(server.requests_to("delete").empty());
  auto deleted = [&](std::string_view id) {
    for (const auto& sent : server.requests_to("delete")) {
      if (sent.target == fmt::format("/api/media/{}", id) &&
          sent.header("Authorization") == fmt::format("Bearer delete-token-{}", id)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(told_of(told_u3, {held_delete("u1"), held_delete("u2"), own_delete, "Close"}, true))
      << view_text() << "\n"
      << home.errors();
  EXPECT_GT(window->height, 296) << view_text();
  EXPECT_EQ(visible_window("Brimlow share"), notice);
  EXPECT_TRUE(close_refused("3 links")) << home.errors();
  ASSERT_TRUE(click_button(notice, *button(own_delete)));
  EXPECT_TRUE(wait_until([&] { return deleted("u3"); }, {}, 60s)) << home.errors();

  // u2, which the Close press did not forget, is deleted from its own line.
  ASSERT_TRUE(told_of(told_u3, {held_delete("u1"), held_delete("u2"), "Close"}, true))
      << view_text() << "\n"
      << home.errors();
  ASSERT_TRUE(click_button(notice, *button(held_delete("u2"))));
  EXPECT_TRUE(wait_until([&] { return deleted("u2"); }, {}, 60s)) << home.errors();

  // Its line gone from the notice, Close where the page says it is now: it forgets u1.
  ASSERT_TRUE(told_of(told_u3, {held_delete("u1"), "Close"}, true))
      << view_text() << "\n"
      << home.errors();
  ASSERT_TRUE(click_button(notice, *button("Close")));
  EXPECT_TRUE(wait_until([&] { return visible_window("Brimlow share").empty(); }, {}, 60s))
      << home.errors();
  EXPECT_EQ(server.requests_to("delete").size(), 2u);

  // Nothing left that only it can delete: a kept link's notice closes on a close request.
  ASSERT_TRUE(limit_file_size(*program, std::nullopt));
  server.script("complete", {completed(server, "k1")});
  ASSERT_EQ(run_command({BRIMLOW_PROGRAM, "--capture-full"}), 0);
  ASSERT_TRUE(clipboard_holds(server.address() + "/s/k1")) << home.errors();
  notice = shown_notice();
  ASSERT_FALSE(notice.empty()) << home.errors();
  // Holding nothing, it has its base size again (the X server may show it before the new size).
  EXPECT_TRUE(wait_until(
      [&] {
        window = window_geometry(notice);
        return window && window->width == 480 && window->height == 216;
      },
      {}, 60s))
      << view_text();
  ASSERT_TRUE(ask_to_close(notice));
  EXPECT_TRUE(wait_until([&] { return visible_window("Brimlow share").empty(); }, {}, 60s))
      << home.errors();
  EXPECT_EQ(count_of(home.errors(), "stays on a close request"), 3u) << home.errors();
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace brimlow::test
