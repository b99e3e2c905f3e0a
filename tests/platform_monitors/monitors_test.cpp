// Monitors of an Xvfb split into two by `xrandr --setmonitor`, as a desk with two screens.

#include "platform/monitors/monitors.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

using test::XServer;

// Each test gets its own Xvfb with DISPLAY pointing at it, plus a raw xcb connection. The
// connection writes root-window properties and moves the pointer, while the code under test opens
// its own connections.
class MonitorsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::start();
    ASSERT_TRUE(server_) << "cannot start Xvfb";
    ::setenv("DISPLAY", server_->display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    connection_ = xcb_connect(server_->display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(connection_));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  void TearDown() override {
    // connection_ stays null when SetUp stops before connecting.
    if (connection_) xcb_disconnect(connection_);
  }

  // Geometry is given in xrandr's "width/mm x height/mm + x + y" form, so each monitor also gets a
  // physical size.
  void set_monitor(const std::string& name, const std::string& geometry,
                   const std::string& output) {
    ASSERT_EQ(test::run_command({"xrandr", "--display", server_->display, "--setmonitor", name,
                                 geometry, output}),
              0);
  }
  void set_two_monitors() {
    // In xrandr, a leading '*' marks the monitor as primary. The test expects the name listed as
    // "LEFT" with primary set. Together the two monitors span 3840 pixels across: 0–2560 and
    // 2560–3840.
    set_monitor("*LEFT", "2560/677x1440/381+0+0", "screen");
    set_monitor("RIGHT", "1280/339x1024/271+2560+0", "none");
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }
  void set_cardinals(const char* name, const std::vector<std::uint32_t>& values) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom(name), XCB_ATOM_CARDINAL,
                        32, values.size(), values.data());
    // The round trip returns only after the server has handled the property change, so the next
    // listing sees it.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  // Opens a new source, and so a new connection, on every call. A failure is recorded through
  // EXPECT, and an empty list is returned so that callers' loops simply do nothing.
  std::vector<ScreenMonitor> list(double scale = 1.0) {
    auto source = make_x11_monitor_source(server_->display, scale);
    EXPECT_TRUE(source) << source.error();
    if (!source) return {};
    auto monitors = (*source)->list_monitors();
    EXPECT_TRUE(monitors) << monitors.error();
    return monitors ? *monitors : std::vector<ScreenMonitor>{};
  }

  std::optional<XServer> server_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
};

TEST_F(MonitorsX11, ListsEachMonitorWithGeometryPrimaryAndStableId) {
  set_two_monitors();
  auto source = make_x11_monitor_source(server_->display, 1.5);
  ASSERT_TRUE(source) << source.error();
  auto first = (*source)->list_monitors();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  // Listing order is not fixed, so the two monitors are picked out by name.
  const ScreenMonitor& left = (*first)[0].name == "LEFT" ? (*first)[0] : (*first)[1];
  const ScreenMonitor& right = (*first)[0].name == "LEFT" ? (*first)[1] : (*first)[0];
  EXPECT_EQ(left.name, "LEFT");
  EXPECT_EQ(right.name, "RIGHT");
  EXPECT_EQ(left.rect, (util::PhysicalRect{0, 0, 2560, 1440}));
  EXPECT_EQ(right.rect, (util::PhysicalRect{2560, 0, 1280, 1024}));
  EXPECT_TRUE(left.primary);
  EXPECT_FALSE(right.primary);
  EXPECT_NE(left.id, 0u);
  EXPECT_NE(left.id, right.id);
  // Without a window manager nothing is taken from the monitors.
  EXPECT_EQ(left.work_area, left.rect);
  EXPECT_EQ(right.work_area, right.rect);
  EXPECT_DOUBLE_EQ(left.scale, 1.5);

  // The same ids on a second call and from a second connection.
  auto again = (*source)->list_monitors();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // list(1.5) builds a second source, so equal ids here mean the ids do not depend on the
  // connection.
  EXPECT_EQ(list(1.5), *first);
}

TEST_F(MonitorsX11, ScaleIsTheGivenOneAtLeastATenth) {
  set_two_monitors();
  const struct {
    double given;
    double listed;
  } cases[] = {{1.0, 1.0}, {2.0, 2.0},  {0.05, 0.1},
               {0.0, 0.1}, {-3.0, 0.1}, {std::numeric_limits<double>::quiet_NaN(), 0.1}};
  for (const auto& c : cases) {
    for (const auto& monitor : list(c.given)) EXPECT_DOUBLE_EQ(monitor.scale, c.listed) << c.given;
  }
}

TEST_F(MonitorsX11, WorkAreaOfTheCurrentDesktopIsClippedToEachMonitor) {
  set_two_monitors();
  // Two desktops; the second is current and has a 40-pixel panel at the top and one of 80 at
  // the bottom of the 1440-pixel-high screen.
  set_cardinals("_NET_WORKAREA", {0, 0, 3840, 2160, 0, 40, 3840, 1320});
  // _NET_WORKAREA holds four cardinals per desktop, so desktop 1 selects {0,40,3840,1320}, which
  // covers y 40 to 1360. For LEFT (height 1440) that gives {0,40,2560,1320}. RIGHT ends at y 1024,
  // so its area is {2560,40,1280,984}.
  set_cardinals("_NET_CURRENT_DESKTOP", {1});
  auto monitors = list();
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& m : monitors) {
    const util::PhysicalRect expected = m.name == "LEFT" ? util::PhysicalRect{0, 40, 2560, 1320}
                                                         : util::PhysicalRect{2560, 40, 1280, 984};
    EXPECT_EQ(m.work_area, expected) << m.name;
  }

  // A window manager that has gone and taken its property with it.
  xcb_delete_property(connection_, root_, atom("_NET_WORKAREA"));
  xcb_flush(connection_);
  // With the property deleted, each work area is expected to fall back to the monitor's own rect.
  for (const auto& m : list()) EXPECT_EQ(m.work_area, m.rect) << m.name;
}

TEST_F(MonitorsX11, WithNoPrimaryMarkedTheMonitorAtTheOriginIsPrimary) {
  // Neither name carries the '*' mark. WEST, whose rect starts at 0,0, must be primary even though
  // EAST is set first.
  set_monitor("EAST", "1280/339x1024/271+2560+0", "none");
  set_monitor("WEST", "2560/677x1440/381+0+0", "screen");
  auto monitors = list();
  ASSERT_EQ(monitors.size(), 2u);
  for (const auto& m : monitors) EXPECT_EQ(m.primary, m.name == "WEST") << m.name;
}

TEST_F(MonitorsX11, PointerPositionFollowsThePointer) {
  auto source = make_x11_monitor_source(server_->display, 1.0);
  ASSERT_TRUE(source);
  for (const util::PhysicalPoint point :
       {util::PhysicalPoint{2600, 100}, util::PhysicalPoint{0, 0}, util::PhysicalPoint{17, 1400}}) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(point.x),
                     static_cast<std::int16_t>(point.y));
    // The round trip makes sure the warp has taken effect before the source asks for the pointer.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    auto position = (*source)->pointer_position();
    ASSERT_TRUE(position) << position.error();
    EXPECT_EQ(*position, point);
  }
}

TEST(MonitorsX11Source, UnreachableDisplayIsAnError) {
  auto source = make_x11_monitor_source(std::string(":32767"), 1.0);
  ASSERT_FALSE(source);
  // The error text must name the display it failed to reach.
  EXPECT_NE(source.error().find(":32767"), std::string::npos) << source.error();
}

TEST(MonitorsClipWorkArea, OverlapOrTheWholeMonitor) {
  const util::PhysicalRect monitor{-1920, -200, 1920, 1080};
  const struct {
    std::optional<util::PhysicalRect> area;
    util::PhysicalRect expected;
  } cases[] = {
      {std::nullopt, monitor},
      {util::PhysicalRect{-1920, -200, 5000, 1040}, util::PhysicalRect{-1920, -200, 1920, 1040}},
      {util::PhysicalRect{-1000, 0, 100, 100}, util::PhysicalRect{-1000, 0, 100, 100}},
      {util::PhysicalRect{0, 0, 1920, 1080}, monitor},  // touches, does not overlap
      {util::PhysicalRect{5000, 5000, 10, 10}, monitor},
  };
  // The five cases cover each path. No area gives the whole monitor, and an overlap gives the
  // intersection: the 5000-wide area is cut to the monitor's 1920, keeping its height of 1040. An
  // area that only touches the edge at x 0 (where -1920+1920 ends), or one that lies far away,
  // also gives the whole monitor.
  for (const auto& c : cases) EXPECT_EQ(clip_work_area(monitor, c.area), c.expected);
}

}  // namespace
}  // namespace brimlow::platform
