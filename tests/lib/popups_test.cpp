// Where the notices go: the placement rule, page anchors on the screen, the place next to the
// tray icon and its fallbacks, and the reuse of a notice window.

#include "desktop/popups.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "desktop/tray_state.hpp"
#include "lib/setup.hpp"
#include "lib_fixture.hpp"

namespace brimlow::test {
namespace {

using util::Anchor;
using PopupPosition = util::LogicalPoint;
using WorkArea = util::LogicalRect;

TEST(PlacePopover, CentredBelowOrAboveAndClampedToTheWorkArea) {
  struct Case {
    const char* what;
    Anchor anchor;
    WorkArea area;
    double w, h;
    PopupPosition expected;
  };
  const WorkArea screen{0, 0, 1920, 1040};
  const std::vector<Case> cases{
      {"upper half: below, centred", {500, 100, 100, 40}, screen, 480, 216, {310, 140}},
      {"lower half: above", {500, 900, 100, 40}, screen, 480, 216, {310, 684}},
      {"centre exactly at the middle: above", {500, 500, 100, 40}, screen, 480, 216, {310, 284}},
      {"just above the middle: below", {500, 499.5, 100, 40}, screen, 480, 216, {310, 539.5}},
      {"near the right edge", {1900, 100, 10, 10}, screen, 480, 216, {1440, 110}},
      {"near the left edge", {0, 100, 10, 10}, screen, 480, 216, {0, 110}},
      {"off the top", {500, -100, 10, 10}, screen, 480, 216, {265, 0}},
      {"wider and higher than the area", {50, 50, 10, 10}, {0, 0, 300, 100}, 480, 216, {0, 0}},
      {"zero-sized anchor: centred on the point", {1000, 200, 0, 0}, screen, 392, 170, {804, 200}},
      {"second monitor's area", {2600, 30, 20, 20}, {2560, 24, 1280, 1000}, 480, 216, {2560, 50}},
  };
  for (const Case& c : cases) {
    const PopupPosition p = desktop::place_popover(c.anchor, c.area, c.w, c.h);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.what;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.what;
  }
}

// A notice grown to what its page needs, between its least height and its work area's height,
// placed by the same rule for the height it gets.
TEST(FitPopover, GrowsWithinTheWorkAreaAndIsPlacedAnewForItsHeight) {
  struct Case {
    const char* what;
    desktop::PopoverSpot spot;
    double wanted;
    double height;
    PopupPosition expected;
  };
  const WorkArea screen{0, 0, 1920, 1040};
  const WorkArea panel_below{0, 0, 1280, 770};  // a taskbar's 30 pixels under it
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"fits below its anchor", {{500, 100, 100, 40}, screen}, 520, 520, {310, 140}},
      {"clamped up to stay on the area", {{500, 400, 100, 40}, screen}, 700, 700, {310, 340}},
      {"taller than the area: as tall as it", {{500, 100, 100, 40}, screen}, 5000, 1040, {310, 0}},
      {"lower half: grows upward", {{500, 900, 100, 40}, screen}, 600, 600, {310, 300}},
      {"never below its least height", {{500, 900, 100, 40}, screen}, 120, 296, {310, 604}},
      {"area below least height", {{50, 50, 10, 10}, {0, 0, 900, 200}}, 500, 296, {0, 0}},
      {"not a number: the least height", {{500, 100, 100, 40}, screen}, nan, 296, {310, 140}},
      // The tray icon on a taskbar at the bottom: the notice grows upward from the icon.
      {"beside the tray icon", {{1200, 776, 24, 24}, panel_below}, 640, 640, {800, 130}},
      {"tray icon, taller than the area", {{1200, 776, 24, 24}, panel_below}, 900, 770, {800, 0}},
      // No icon: the top-right corner of the primary monitor's area.
      {"top-right corner", {{1280, 0, 0, 0}, panel_below}, 500, 500, {800, 0}},
  };
  for (const Case& c : cases) {
    const desktop::PopoverFrame f = desktop::fit_popover(c.spot, 480, c.wanted, 296);
    EXPECT_DOUBLE_EQ(f.height, c.height) << c.what;
    EXPECT_DOUBLE_EQ(f.at.x, c.expected.x) << c.what;
    EXPECT_DOUBLE_EQ(f.at.y, c.expected.y) << c.what;
  }
}

TEST(AnchorToScreen, AddsTheWindowPositionInLogicalPixelsAndRefusesOddAnchors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Anchor anchor;
    shell::PhysicalPosition at;
    double scale;
    std::optional<Anchor> expected;
  };
  const std::vector<Case> cases{
      {{10, 20, 30, 40}, {200, 100}, 2, Anchor{110, 70, 30, 40}},
      {{10, 20, 0, 0}, {-300, 0}, 1, Anchor{-290, 20, 0, 0}},
      {{1, 1, 1, 1}, {100, 100}, 0.01, Anchor{1001, 1001, 1, 1}},  // scale counts as 0.1
      {{1, 1, 1, 1}, {100, 100}, nan, Anchor{1001, 1001, 1, 1}},
      {{99999, -99999, 0, 99999}, {0, 0}, 1, Anchor{99999, -99999, 0, 99999}},
      {{100000, 0, 1, 1}, {0, 0}, 1, std::nullopt},
      {{0, -100000, 1, 1}, {0, 0}, 1, std::nullopt},
      {{0, 0, 100000, 1}, {0, 0}, 1, std::nullopt},
      {{0, 0, 1, -1}, {0, 0}, 1, std::nullopt},
      {{0, 0, -0.5, 1}, {0, 0}, 1, std::nullopt},
      {{nan, 0, 1, 1}, {0, 0}, 1, std::nullopt},
      {{0, 0, 1, nan}, {0, 0}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = desktop::anchor_to_screen(c.anchor, c.at, c.scale);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.anchor.x << "," << c.anchor.y;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.expected->x);
    EXPECT_DOUBLE_EQ(got->y, c.expected->y);
    EXPECT_DOUBLE_EQ(got->width, c.expected->width);
    EXPECT_DOUBLE_EQ(got->height, c.expected->height);
  }
}

class PopupTest : public LibTest {};

TEST_F(PopupTest, AnchorOfAWindowUsesItsPositionAndScale) {
  shell::WindowConfig editor;
  editor.label = "editor";
  editor.x = 100;
  editor.y = 50;
  ASSERT_TRUE(app->create_window(editor));
  app->set_scale_factor(2);
  auto got = desktop::anchor_to_screen(*app->get_window("editor"), Anchor{5, 6, 7, 8});
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->x, 105);
  EXPECT_DOUBLE_EQ(got->y, 56);
  // A window that is gone tells nothing.
  EXPECT_FALSE(desktop::anchor_to_screen(shell::Window(*app, "gone"), Anchor{5, 6, 7, 8}));
}

platform::ScreenMonitor monitor(std::int32_t x, std::uint32_t width, double scale, bool primary,
                                util::PhysicalRect work) {
  platform::ScreenMonitor m;
  m.rect = {x, 0, width, 1200};
  m.work_area = work;
  m.scale = scale;
  m.primary = primary;
  return m;
}

TEST_F(PopupTest, NextToTheTrayIconElseTopRightOfThePrimaryWorkAreaElseSixteen) {
  // No monitors and no tray: (16, 16).
  monitors->set_monitors(std::unexpected(std::string("no display")));
  auto p = desktop::popover_position(*app, 480, 216);
  EXPECT_DOUBLE_EQ(p.x, 16);
  EXPECT_DOUBLE_EQ(p.y, 16);

  // The primary monitor is the second one, at scale 2, with a panel at its top.
  monitors->set_monitors(std::vector{
      monitor(0, 1920, 1, false, {0, 0, 1920, 1200}),
      monitor(1920, 2560, 2, true, {1920, 60, 2560, 1140}),
  });
  p = desktop::popover_position(*app, 480, 216);
  EXPECT_DOUBLE_EQ(p.x, 960 + 1280 - 480);
  EXPECT_DOUBLE_EQ(p.y, 30);
  p = desktop::popover_position(*app, 392, 170);
  EXPECT_DOUBLE_EQ(p.x, 960 + 1280 - 392);

  // A tray whose icon tells no place changes nothing.
  use_settings();
  ASSERT_TRUE(desktop::build_tray(*app, lib::tray_handlers()));
  p = desktop::popover_position(*app, 480, 216);
  EXPECT_DOUBLE_EQ(p.x, 960 + 1280 - 480);

  // An icon at the bottom of the first monitor: the notice sits right above it.
  tray->set_rectangle(util::PhysicalRect{1000, 1170, 24, 24});
  p = desktop::popover_position(*app, 480, 216);
  EXPECT_DOUBLE_EQ(p.x, 1012 - 240);
  EXPECT_DOUBLE_EQ(p.y, 1170 - 216);
  // On the second monitor's top panel: below it, in logical pixels of that monitor.
  tray->set_rectangle(util::PhysicalRect{4400, 10, 40, 40});
  p = desktop::popover_position(*app, 480, 216);
  EXPECT_DOUBLE_EQ(p.x, 2240 - 480);  // clamped to the right edge of the work area
  EXPECT_DOUBLE_EQ(p.y, 30);          // below the icon, clamped into the work area
  // An icon on no monitor: the fallback.
  tray->set_rectangle(util::PhysicalRect{-50, -50, 24, 24});
  p = desktop::popover_position(*app, 480, 216);
  EXPECT_DOUBLE_EQ(p.x, 960 + 1280 - 480);
  EXPECT_DOUBLE_EQ(p.y, 30);
}

TEST_F(PopupTest, NoticeIsCreatedHiddenThenMovedResizedAndShownWithoutASecondWindow) {
  ASSERT_TRUE(desktop::open_popover(*app, "share", "Brimlow share", 480, 216, 100, 200));
  auto made = app->window_record("share");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->visible);
  EXPECT_EQ(made->title, "Brimlow share");
  EXPECT_EQ(made->config.page, "index.html");
  EXPECT_FALSE(made->config.decorations);
  EXPECT_TRUE(made->config.transparent);
  EXPECT_TRUE(made->config.always_on_top);
  EXPECT_TRUE(made->config.skip_taskbar);
  EXPECT_TRUE(made->config.visible_on_all_workspaces);
  EXPECT_FALSE(made->config.focus);
  EXPECT_FALSE(made->config.resizable);
  EXPECT_DOUBLE_EQ(made->size.width, 480);

  // The next notice may need more room: the same window takes its size.
  ASSERT_TRUE(desktop::open_popover(*app, "share", "Brimlow share", 480, 296, 300, 400));
  auto again = app->window_record("share");
  EXPECT_TRUE(again->visible);
  EXPECT_FALSE(again->focused);
  EXPECT_DOUBLE_EQ(again->position.x, 300);
  EXPECT_DOUBLE_EQ(again->position.y, 400);
  EXPECT_DOUBLE_EQ(again->size.width, 480);
  EXPECT_DOUBLE_EQ(again->size.height, 296);
  EXPECT_EQ(app->window_labels().size(), 1u);

  auto refused = desktop::open_popover(*app, "bad label", "x", 1, 1, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot create the bad label popover: "));
}

}  // namespace
}  // namespace brimlow::test
