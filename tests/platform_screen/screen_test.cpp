// Screen grabs of a private Xvfb whose root window holds a known image: the pixels come back
// exactly, opaque, and a grab still held is never overwritten by the next one.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/screen/memory_screen_grabber.hpp"
#include "platform/screen/screen.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

// The Xvfb screen is started as 800x600x24. The tests' rectangles and the size of the pattern
// depend on these values.
constexpr std::uint32_t kWidth = 800;
constexpr std::uint32_t kHeight = 600;

// A pattern that differs in every channel and from one `seed` to the next. RGBA, alpha 0 on
// purpose: the grab must make it 255.
std::vector<std::uint8_t> pattern(std::uint32_t seed) {
  // Tightly packed: each row is kWidth * 4 bytes.
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * kWidth + x) * 4];
      // Each channel wraps modulo 256, so a new seed shifts every channel by a different step: 1,
      // 7 and 13 per seed.
      p[0] = static_cast<std::uint8_t>(x * 3 + seed);
      p[1] = static_cast<std::uint8_t>(y * 5 + seed * 7);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 13);
      p[3] = 0;
    }
  }
  return rgba;
}

// Copies the w by h rectangle at (x, y) from a kWidth-wide RGBA image, row by row. It then sets
// every fourth byte to 255, because a grab always comes back opaque.
std::vector<std::uint8_t> expected_rect(const std::vector<std::uint8_t>& screen, std::int32_t x,
                                        std::int32_t y, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t r = 0; r < h; ++r) {
    const auto* row = &screen[((std::size_t(y) + r) * kWidth + x) * 4];
    out.insert(out.end(), row, row + std::size_t{w} * 4);
  }
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

// Repacks the grab into tight rows of width * 4 bytes, so it can be compared byte for byte with
// expected_rect; the grab's own stride may be wider.
std::vector<std::uint8_t> bgrx_as_rgba(const ScreenGrab& grab) {
  std::vector<std::uint8_t> rgba(std::size_t{grab.width} * grab.height * 4);
  bgrx_to_rgba(grab.bgrx, grab.bgrx_stride, rgba.data(), std::size_t{grab.width} * 4, grab.width,
               grab.height);
  return rgba;
}

// Paints an RGBA image onto the root window of `display`, in bands that fit one request.
void paint_root(const std::string& display, const std::vector<std::uint8_t>& rgba) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  std::vector<std::uint8_t> bgrx(rgba.size());
  // The root window takes BGRX, so the RGBA pattern is converted before it is sent.
  rgba_to_bgrx(rgba.data(), kWidth * 4, bgrx.data(), kWidth * 4, kWidth, kHeight);
  // Each band of 32 rows is 800 * 4 * 32 = 102400 bytes. The loop sends 19 bands, and the last
  // holds 600 - 576 = 24 rows.
  const std::uint32_t rows = 32;
  for (std::uint32_t y = 0; y < kHeight; y += rows) {
    const std::uint32_t n = std::min(rows, kHeight - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kWidth, n, 0, y, 0,
                  screen->root_depth, kWidth * 4 * n, &bgrx[std::size_t{y} * kWidth * 4]);
  }
  // A request that waits for its reply makes the server handle every earlier request first, so the
  // image is on the root window before any grab starts.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all drawn
  xcb_disconnect(c);
}

class ScreenGrabX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends the test before its body runs.
    server_ = test::XServer::start("800x600x24");
    ASSERT_TRUE(server_) << "cannot start Xvfb";
    auto grabber = make_xcb_screen_grabber(server_->display);
    ASSERT_TRUE(grabber) << grabber.error();
    grabber_ = std::move(*grabber);
  }

  std::optional<test::XServer> server_;
  std::unique_ptr<ScreenGrabber> grabber_;
};

TEST_F(ScreenGrabX11, GrabsEqualTheScreenAndAreOpaque) {
  const auto screen = pattern(1);
  paint_root(server_->display, screen);
  struct {
    std::int32_t x, y;
    std::uint32_t w, h;
  } rects[] = {{0, 0, kWidth, kHeight}, {13, 7, 301, 199}, {kWidth - 1, kHeight - 1, 1, 1}};
  for (const auto& r : rects) {
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h << "+" << r.x << "+" << r.y);
    auto grab = grabber_->grab(r.x, r.y, r.w, r.h);
    ASSERT_TRUE(grab) << grab.error();
    ASSERT_EQ(grab->width, r.w);
    ASSERT_EQ(grab->height, r.h);
    const auto expected = expected_rect(screen, r.x, r.y, r.w, r.h);
    EXPECT_TRUE(bgrx_as_rgba(*grab) == expected);
  }
}

TEST_F(ScreenGrabX11, AHeldGrabIsNeverOverwritten) {
  const auto first = pattern(1), second = pattern(2), third = pattern(3);
  // Prepares the full-screen rectangle before the first grab.
  ASSERT_TRUE(grabber_->prepare(0, 0, kWidth, kHeight));
  paint_root(server_->display, first);
  auto a = grabber_->grab(0, 0, kWidth, kHeight);
  ASSERT_TRUE(a) << a.error();
  paint_root(server_->display, second);
  auto b = grabber_->grab(0, 0, kWidth, kHeight);
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->bgrx, b->bgrx);  // the two segments of the pair take turns

  // Both held: a third grab still works, in memory of its own.
  paint_root(server_->display, third);
  // Neither of the first two grabs has been let go.
  auto c = grabber_->grab(0, 0, kWidth, kHeight);
  ASSERT_TRUE(c) << c.error();
  EXPECT_NE(c->bgrx, a->bgrx);
  EXPECT_NE(c->bgrx, b->bgrx);
  EXPECT_TRUE(bgrx_as_rgba(*a) == expected_rect(first, 0, 0, kWidth, kHeight));
  EXPECT_TRUE(bgrx_as_rgba(*b) == expected_rect(second, 0, 0, kWidth, kHeight));
  EXPECT_TRUE(bgrx_as_rgba(*c) == expected_rect(third, 0, 0, kWidth, kHeight));

  // Once a grab is let go, its memory is taken again; the held one stays intact.
  const std::uint8_t* freed_a = a->bgrx;
  const std::uint8_t* freed_c = c->bgrx;
  *a = ScreenGrab{};
  *c = ScreenGrab{};
  // Paints the first pattern again, so d shows different pixels from b, which is still held.
  paint_root(server_->display, first);
  auto d = grabber_->grab(0, 0, kWidth, kHeight);
  ASSERT_TRUE(d) << d.error();
  // d must reuse the memory of a or c.
  EXPECT_TRUE(d->bgrx == freed_a || d->bgrx == freed_c);
  EXPECT_TRUE(bgrx_as_rgba(*b) == expected_rect(second, 0, 0, kWidth, kHeight));
  EXPECT_TRUE(bgrx_as_rgba(*d) == expected_rect(first, 0, 0, kWidth, kHeight));
}

// Sessions one after another need one segment per rectangle; dropping a layout must not pull
// memory from under a grab still shown.
TEST_F(ScreenGrabX11, SequentialGrabsShareOneSegmentAndForgottenLayoutsSpareHeldGrabs) {
  const auto first = pattern(5), second = pattern(6);
  ASSERT_TRUE(grabber_->prepare(0, 0, kWidth, kHeight));
  const std::uint8_t* used = nullptr;
  // Each grab is dropped at the end of its iteration, so each following grab must get the same
  // memory back.
  for (int i = 0; i < 3; ++i) {
    auto g = grabber_->grab(0, 0, kWidth, kHeight);
    ASSERT_TRUE(g) << g.error();
    if (used) {
      EXPECT_EQ(g->bgrx, used);
    }
    used = g->bgrx;
  }

  paint_root(server_->display, first);
  auto held = grabber_->grab(0, 0, kWidth, kHeight);
  ASSERT_TRUE(held) << held.error();
  // Drops every kept layout while held is still alive; held's pixels must survive this and the
  // next grab.
  grabber_->keep_only({});
  paint_root(server_->display, second);
  auto next = grabber_->grab(0, 0, kWidth, kHeight);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(bgrx_as_rgba(*held) == expected_rect(first, 0, 0, kWidth, kHeight));
  EXPECT_TRUE(bgrx_as_rgba(*next) == expected_rect(second, 0, 0, kWidth, kHeight));
}

TEST_F(ScreenGrabX11, GrabsOutliveTheGrabberAndRunInParallel) {
  const auto screen = pattern(4);
  paint_root(server_->display, screen);
  std::optional<ScreenGrab> left, right;
  // Both threads grab at the same time through one grabber. On failure value_or leaves an empty
  // grab, which the null check below catches.
  std::thread t1([&] { left = grabber_->grab(0, 0, 400, 600).value_or(ScreenGrab{}); });
  std::thread t2([&] { right = grabber_->grab(400, 0, 400, 600).value_or(ScreenGrab{}); });
  t1.join();
  t2.join();
  grabber_.reset();  // the leases keep their memory
  ASSERT_TRUE(left->bgrx && right->bgrx);
  EXPECT_TRUE(bgrx_as_rgba(*left) == expected_rect(screen, 0, 0, 400, 600));
  EXPECT_TRUE(bgrx_as_rgba(*right) == expected_rect(screen, 400, 0, 400, 600));
}

TEST_F(ScreenGrabX11, RefusesRectanglesOffTheScreen) {
  struct {
    std::int32_t x, y;
    std::uint32_t w, h;
  } rects[] = {
      {0, 0, 0, 10}, {-1, 0, 10, 10}, {700, 0, 101, 10}, {0, 0, 70000, 10}, {0, 599, 10, 2}};
  for (const auto& r : rects) {
    auto grab = grabber_->grab(r.x, r.y, r.w, r.h);
    EXPECT_FALSE(grab) << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
  }
  EXPECT_TRUE(grabber_->grab(0, 0, 10, 10));  // the connection is still good
}

TEST(ScreenGrabWithoutShm, PlainGetImageGivesTheSamePixels) {
  // "-extension MIT-SHM" starts Xvfb without shared memory, so the grabber must use plain
  // GetImage. Xvfb writes its display number to fd 3, and that line becomes the display name.
  auto started =
      test::spawn_and_read_line({"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24",
                                 "-nolisten", "tcp", "-noreset", "-extension", "MIT-SHM"});
  ASSERT_TRUE(started) << "cannot start Xvfb";
  const std::string display = ":" + started->second;
  const auto screen = pattern(5);
  paint_root(display, screen);
  auto grabber = make_xcb_screen_grabber(display);
  ASSERT_TRUE(grabber) << grabber.error();
  auto grab = (*grabber)->grab(5, 6, 321, 123);
  ASSERT_TRUE(grab) << grab.error();
  EXPECT_TRUE(bgrx_as_rgba(*grab) == expected_rect(screen, 5, 6, 321, 123));
}

TEST(MemoryScreenGrabber, CropsTheDesktopAndFailsWhereTold) {
  MemoryScreenGrabber grabber;
  std::vector<std::uint8_t> desk(4 * 3 * 4);
  for (std::size_t i = 0; i < desk.size(); ++i) desk[i] = static_cast<std::uint8_t>(i);
  // The desk is 4x3 pixels with its left edge at x = -2.
  grabber.set_screen(-2, 0, 4, 3, desk);
  grabber.fail_rect(10, 10, 5, 5, "monitor 7 disappeared");

  // Column -1 is desk column 1 and row 1 is desk row 1, so the rectangle starts at byte (1 * 4 +
  // 1) * 4 = 20. The next row starts at (2 * 4 + 1) * 4 = 36.
  auto grab = grabber.grab(-1, 1, 2, 2);
  ASSERT_TRUE(grab) << grab.error();
  const std::vector<std::uint8_t> expected = {20, 21, 22, 255, 24, 25, 26, 255,
                                              36, 37, 38, 255, 40, 41, 42, 255};
  EXPECT_EQ(bgrx_as_rgba(*grab), expected);
  EXPECT_FALSE(grabber.grab(1, 0, 2, 1));  // runs past the right edge
  EXPECT_EQ(grabber.grab(12, 12, 1, 1).error(), "monitor 7 disappeared");
  // Three grabs were made, and the two that failed count too.
  EXPECT_EQ(grabber.grab_count(), 3);
}

}  // namespace
}  // namespace brimlow::platform
