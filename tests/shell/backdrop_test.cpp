// A native_backdrop window under a private Xvfb with openbox: its image shows through the
// transparent page pixel for pixel, read back from the root window as any program sees the
// screen, and the window sits exactly where it was placed, above the others, without a frame.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "shell/desktop_app.hpp"
#include "shell/display.hpp"
#include "shell/test_assets.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

constexpr int kX = 100, kY = 50, kWidth = 1000, kHeight = 800;
// The page's one opaque element, in window coordinates.
constexpr int kBoxX = 10, kBoxY = 10, kBoxSide = 40;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/page.css"></head>
<body><div id="box"></div></body></html>)";
// The body has a background of its own, as the application's pages do: the image must still show
// through from the first frame on.
constexpr const char* kStyle = R"(html, body { margin: 0; background: rgb(245, 245, 247); }
#box { position: absolute; left: 10px; top: 10px; width: 40px; height: 40px;
       background: rgb(0, 0, 255); })";

// BGRX rows with 24 bytes of padding after each, which the window must skip.
struct Image {
  std::size_t stride = kWidth * 4 + 24;
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  std::uint32_t at(int x, int y) const {  // 0x00RRGGBB
    std::uint32_t v;
    std::memcpy(&v, bytes->data() + y * stride + x * 4, 4);
    return v & 0xffffff;
  }
  shell::Backdrop backdrop() const { return {kWidth, kHeight, stride, bytes->data(), bytes}; }
};

Image pattern(int seed) {
  Image image;
  image.bytes = std::make_shared<std::vector<std::uint8_t>>(image.stride * kHeight, 0x5a);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = image.bytes->data() + y * image.stride + x * 4;
      p[0] = static_cast<std::uint8_t>(x + seed);
      p[1] = static_cast<std::uint8_t>(y * 3 + seed);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 7 + seed);
      p[3] = 0x77;  // padding byte: ignored
    }
  }
  return image;
}

// What the window's place on the root window shows against what should be there.
struct Differences {
  std::size_t count = 0;  // pixels that differ
  std::string seen;       // where they are, for a failure message
};

Differences differences(xcb_connection_t* c, const std::function<std::uint32_t(int, int)>& want) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* reply = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, kX, kY, kWidth, kHeight, ~0u), nullptr);
  if (!reply) return {std::size_t{kWidth} * kHeight, "the screen could not be read"};
  const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
  Differences found;
  std::size_t in_box = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool box = x >= kBoxX && x < kBoxX + kBoxSide && y >= kBoxY && y < kBoxY + kBoxSide;
      const std::uint32_t expected = box ? 0x0000ffu : want(x, y);
      const std::uint32_t got = px[y * kWidth + x] & 0xffffff;
      if (got == expected) continue;
      if (found.count++ == 0) {
        char first[96];
        std::snprintf(first, sizeof first, "; first at (%d, %d): %06x where %06x belongs", x, y,
                      got, expected);
        found.seen = first;
      }
      in_box += box;
    }
  }
  std::free(reply);
  if (found.count > 0) {
    found.seen = std::to_string(found.count) + " pixels differ, " + std::to_string(in_box) +
                 " of them in the page's box" + found.seen;
  }
  return found;
}

// Waits until the screen shows what it should; what it showed last.
Differences settled_differences(xcb_connection_t* c,
                                const std::function<std::uint32_t(int, int)>& want) {
  Differences found;
  test::wait_until([&] { return (found = differences(c, want)).count == 0; }, {},
                   std::chrono::seconds(60));
  return found;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, const char* name,
                                     xcb_atom_t type) {
  auto* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(c, name), type, 0, 1024), nullptr);
  std::vector<std::uint32_t> out;
  if (r && r->format == 32) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

// The state the window manager gives the managed window titled `title`, and its desktop as
// "desktop <n>" (all desktops: 4294967295).
std::vector<std::string> wm_state(xcb_connection_t* c, const std::string& title) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (xcb_window_t w : cardinals(c, root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
    auto* name = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    const bool match = name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                           xcb_get_property_value_length(name)) == title;
    std::free(name);
    if (!match) continue;
    std::vector<std::string> states;
    for (xcb_atom_t a : cardinals(c, w, "_NET_WM_STATE", XCB_ATOM_ATOM)) {
      auto* n = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
      if (n) states.emplace_back(xcb_get_atom_name_name(n), xcb_get_atom_name_name_length(n));
      std::free(n);
    }
    for (std::uint32_t d : cardinals(c, w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL)) {
      states.push_back("desktop " + std::to_string(d));
    }
    return states;
  }
  return {"<no managed window>"};
}

struct Seen {
  std::string failure;
  Differences shown_at_once;  // each round
  Differences shown_after_hide;
  Differences cleared;
  bool owner_released = false;
  bool visible_while_shown = false, visible_after_hide = true;
  std::vector<std::string> states;
};

class BackdropWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() /
            ("brimlow-backdrop-test-" + std::to_string(::getpid()));
    auto display = test::PrivateDisplay::start(home_);
    if (!display) {
      seen_.failure = display.error();
      return;
    }
    display_.emplace(std::move(*display));
    xcb_connection_t* c = xcb_connect(display_->name().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The display keeps the tests away from the desktop's data folders; openbox needs its themes.
    openbox_ = test::ChildProcess::spawn(
        {"env", "XDG_DATA_DIRS=/usr/local/share:/usr/share", "openbox", "--sm-disable"});
    if (!openbox_ ||
        !test::wait_until(
            [&] {
              return !cardinals(c, root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty();
            },
            {}, std::chrono::seconds(60))) {
      seen_.failure = "openbox did not start";
    }
    xcb_disconnect(c);
    if (seen_.failure.empty()) run_shell();
  }
  static void TearDownTestSuite() {
    openbox_.reset();
    display_.reset();
    std::filesystem::remove_all(home_);
  }

  static void run_shell() {
    test::TestAssets assets(
        {{"/index.html", "text/html", kPage}, {"/page.css", "text/css", kStyle}});
    auto made = shell::make_desktop_app();
    if (!made) {
      seen_.failure = made.error();
      return;
    }
    std::shared_ptr<shell::DesktopApp> app = *made;
    shell::AppManifest manifest;
    manifest.content_security_policy = "default-src 'self'; style-src 'self'";
    manifest.assets = assets.table();
    shell::WindowConfig overlay;
    overlay.label = "overlay-7";
    overlay.title = "Capture-test";
    overlay.x = kX;
    overlay.y = kY;
    overlay.width = kWidth;
    overlay.height = kHeight;
    overlay.visible = false;
    overlay.decorations = false;
    overlay.resizable = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    overlay.focus = false;
    overlay.visible_on_all_workspaces = true;
    overlay.native_backdrop = true;
    manifest.windows = {overlay};
    if (auto built = app->build(std::move(manifest)); !built) {
      seen_.failure = built.error();
      return;
    }
    if (auto made = app->declared_window("overlay-7"); !made) {
      seen_.failure = made.error();
      return;
    }
    std::thread user([app] {
      xcb_connection_t* c = xcb_connect(nullptr, nullptr);
      shell::Window window(*app, "overlay-7");
      // Shown at once after its creation, while its page may still be loading.
      const Image first = pattern(1);
      window.set_backdrop(first.backdrop());
      window.show();
      seen_.shown_at_once = settled_differences(c, [&](int x, int y) { return first.at(x, y); });
      seen_.visible_while_shown = window.is_visible().value_or(false);
      seen_.states = wm_state(c, "Capture-test");
      window.hide();
      seen_.visible_after_hide = window.is_visible().value_or(true);

      // Darkened until the page has drawn over it, then the page over the plain image.
      Image second = pattern(2);
      std::weak_ptr<std::vector<std::uint8_t>> second_bytes = second.bytes;
      shell::Backdrop dimmed = second.backdrop();
      dimmed.dim = 0.45;
      window.set_backdrop(std::move(dimmed));
      window.show();
      seen_.shown_after_hide =
          settled_differences(c, [&](int x, int y) { return second.at(x, y); });
      second.bytes.reset();
      window.set_backdrop(std::nullopt);  // black, and the memory is let go
      seen_.cleared = settled_differences(c, [](int, int) { return 0u; });
      seen_.owner_released = second_bytes.expired();
      xcb_disconnect(c);
      app->exit(0);
    });
    app->run();
    user.join();
    app_ = app;  // kept: the process has one shell
  }

  void SetUp() override { ASSERT_EQ(seen_.failure, ""); }

  static inline std::filesystem::path home_;
  static inline std::optional<test::PrivateDisplay> display_;
  static inline std::optional<test::ChildProcess> openbox_;
  static inline std::shared_ptr<shell::DesktopApp> app_;
  static inline Seen seen_;
};

TEST_F(BackdropWindowTest, ShowsItsImageThroughThePagePixelForPixel) {
  EXPECT_EQ(seen_.shown_at_once.count, 0u) << seen_.shown_at_once.seen;
  EXPECT_EQ(seen_.shown_after_hide.count, 0u) << seen_.shown_after_hide.seen;
}

TEST_F(BackdropWindowTest, ClearingPaintsBlackAndLetsTheMemoryGo) {
  EXPECT_EQ(seen_.cleared.count, 0u) << seen_.cleared.seen;
  EXPECT_TRUE(seen_.owner_released);
}

TEST_F(BackdropWindowTest, StaysAboveOnEveryWorkspaceOutOfTheTaskbar) {
  EXPECT_TRUE(seen_.visible_while_shown);
  EXPECT_FALSE(seen_.visible_after_hide);
  auto has = [&](const char* state) {
    return std::find(seen_.states.begin(), seen_.states.end(), state) != seen_.states.end();
  };
  EXPECT_TRUE(has("_NET_WM_STATE_ABOVE")) << ::testing::PrintToString(seen_.states);
  EXPECT_TRUE(has("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has("desktop 4294967295"));
}

}  // namespace
}  // namespace brimlow
