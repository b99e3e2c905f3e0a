// Pure arithmetic of capture: logical pixels, the cursor's monitor, regions and their JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/monitor_regions.hpp"
#include "capture/overlay_info.hpp"

namespace brimlow::capture {
namespace {

using util::PixelRect;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// One monitor: its physical rectangle and scale, then the expected logical x, y, width, height and
// float scale.
struct MonitorCase {
  const char* what;
  util::PhysicalRect physical;
  double scale;
  std::int32_t x, y;
  std::uint32_t width, height;
  float info_scale;
};

TEST(MonitorGeometry, PhysicalRectanglesBecomeLogicalOnes) {
  // Logical = physical / scale, rounded half away from zero: 2560 / 1.5 = 1706.7 -> 1707, -5 / 2 =
  // -2.5 -> -3, 3 / 2 = 1.5 -> 2. A scale of 0, NaN or under 0.1 divides by 0.1 instead, so -100
  // becomes -1000, and results past the integer ranges stop at their limits.
  const MonitorCase cases[] = {
      {"right of a 4K primary", {3840, 0, 2560, 1440}, 1.5, 2560, 0, 1707, 960, 1.5f},
      {"left of the primary", {-1920, -1080, 1920, 1080}, 1.25, -1536, -864, 1536, 864, 1.25f},
      {"halves away from zero", {-5, 5, 5, 3}, 2.0, -3, 3, 3, 2, 2.0f},
      {"scale 0 counts as 0.1", {-100, 30, 64, 48}, 0.0, -1000, 300, 640, 480, 0.1f},
      {"scale not a number counts as 0.1", {10, 0, 1, 1}, double(kNaN), 100, 0, 10, 10, 0.1f},
      {"scale 0.05 becomes 0.1", {1, 2, 3, 4}, 0.05, 10, 20, 30, 40, 0.1f},
      {"saturates", {kMinI32, kMaxI32, kMaxU32, 0}, 0.1, kMinI32, kMaxI32, kMaxU32, 0, 0.1f},
  };
  for (const MonitorCase& c : cases) {
    platform::ScreenMonitor screen;
    screen.id = 7;
    screen.name = "DP-1";
    screen.rect = c.physical;
    screen.scale = c.scale;
    const MonitorInfo info = monitor_info_from_screen(screen);
    EXPECT_EQ(info.x, c.x) << c.what;
    EXPECT_EQ(info.y, c.y) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, c.height) << c.what;
    EXPECT_FLOAT_EQ(info.scale, c.info_scale) << c.what;
  }
}

TEST(MonitorGeometry, NamelessMonitorIsNamedByItsId) {
  platform::ScreenMonitor screen;
  screen.id = 65537;
  // The id is printed whole, even past 16 bits.
  EXPECT_EQ(monitor_info_from_screen(screen).name, "Unknown Monitor 65537");
}

TEST(CursorTracking, FindsTheMonitorAndTheLogicalPosition) {
  const std::vector<MonitorInfo> monitors = {
      {1, "A", 0, 0, 1280, 720, 1.5f, true},      // physical 0..1920 x 0..1080
      {2, "B", 1280, 0, 1000, 500, 1.5f, false},  // physical 1920..3420
      {3, "C", -800, 0, 800, 600, 1.0f, false},   // physical -800..0
  };
  struct Case {
    double cx, cy;
    std::optional<std::size_t> index;
    std::int32_t x, y;
  };
  // Monitors are logical, the cursor physical: the local position is (cursor - origin * scale) /
  // scale, rounded to nearest, so 301 / 1.5 = 200.67 -> 201, and -1 on C is (-1 + 800) / 1 = 799.
  // A NaN cursor lies on no monitor.
  const Case cases[] = {
      {301, 150, 0, 201, 100},  // 301 / 1.5 = 200.67
      {1919, 1079, 0, 1279, 719},
      {1920, 0, 1, 0, 0},  // the right edge belongs to the next monitor
      {3420, 0, std::nullopt, 0, 0},
      {-1, 599, 2, 799, 599},
      {-801, 0, std::nullopt, 0, 0},
      {double(kNaN), 0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    auto hit = locate_cursor(monitors, c.cx, c.cy);
    ASSERT_EQ(hit.has_value(), c.index.has_value()) << c.cx << "," << c.cy;
    if (!hit) continue;
    EXPECT_EQ(hit->index, *c.index) << c.cx;
    EXPECT_EQ(hit->x, c.x) << c.cx;
    EXPECT_EQ(hit->y, c.y) << c.cx;
  }
  // The primary flag picks the index; with no monitor flagged, index 0 is returned.
  EXPECT_EQ(primary_index(monitors), 0u);
  EXPECT_EQ(primary_index(std::vector<MonitorInfo>{{5}, {6}}), 0u);
  EXPECT_EQ(primary_index(std::vector<MonitorInfo>{{5}, {6, "", 0, 0, 0, 0, 1, true}}), 1u);
}

TEST(RegionClamping, CutsTheRegionToTheImage) {
  struct Case {
    Region region;
    std::uint32_t w, h;
    std::optional<PixelRect> expected;
  };
  // A start past the image is pinned to its last pixel with size 1, so x 5000 becomes 1919; sizes
  // stop at the image's edge, 1920 - 100 = 1820 and 1080 - 1000 = 80; a zero width or height on
  // either side gives no rectangle.
  const Case cases[] = {
      {{1, 10, 20, 300, 200}, 1920, 1080, PixelRect{10, 20, 300, 200}},
      {{1, 5000, 0, 300, 10}, 1920, 1080, PixelRect{1919, 0, 1, 10}},  // starts right of it
      {{1, 100, 1000, 5000, 5000}, 1920, 1080, PixelRect{100, 1000, 1820, 80}},
      {{1, 0, 0, 0, 10}, 1920, 1080, std::nullopt},
      {{1, 0, 0, 10, 0}, 1920, 1080, std::nullopt},
      {{1, 0, 0, 10, 10}, 0, 0, std::nullopt},
      {{1, kMaxU32, kMaxU32, kMaxU32, kMaxU32}, 4, 3, PixelRect{3, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_region(c.region, c.w, c.h), c.expected) << c.region.x << "," << c.region.y;
  }
}

TEST(RegionAnchor, PlacesTheRegionAsReceivedOnTheScreen) {
  const Region region{1, 300, 150, 5000, 30};
  // The anchor is the monitor's logical origin plus the region divided by the scale: 300 / 1.5 =
  // 200, 150 / 1.5 = 100, 30 / 1.5 = 20.
  const util::Anchor a = region_anchor({1, "A", -1280, 10, 1280, 720, 1.5f, true}, region);
  EXPECT_DOUBLE_EQ(a.x, -1280 + 200.0);
  EXPECT_DOUBLE_EQ(a.y, 10 + 100.0);
  EXPECT_DOUBLE_EQ(a.width, 5000 / 1.5);  // not clamped
  EXPECT_DOUBLE_EQ(a.height, 20.0);
  // Scales of 0, below 0 or NaN divide by 0.1: x 1 -> 10, height 4 -> 40.
  for (float bad : {0.0f, -2.0f, kNaN}) {
    const util::Anchor b = region_anchor({1, "A", 0, 0, 1, 1, bad, true}, Region{1, 1, 2, 3, 4});
    EXPECT_NEAR(b.x, 10.0, 1e-9) << bad;
    EXPECT_NEAR(b.height, 40.0, 1e-9) << bad;
  }
}

TEST(RegionDecoding, AcceptsTheObjectAndTheArrayFormOnly) {
  using nlohmann::json;
  // Unknown keys in the object form are ignored.
  auto ok = decode_region(
      json::parse(R"({"monitorId":65537,"x":10,"y":20,"width":300,"height":200,"extra":true})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->monitor_id, 65537u);
  EXPECT_EQ(ok->height, 200u);
  // The array form is [monitorId, x, y, width, height], with monitorId up to 2^32 - 1.
  auto array = decode_region(json::parse("[4294967295,0,1,2,3]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->monitor_id, kMaxU32);
  EXPECT_EQ(array->height, 3u);

  // Refused in order: a missing key, 10.0 though whole, a fraction, a negative id, 2^32, a string
  // id, a null id, four and six elements, a bare number and null.
  const char* refused[] = {
      R"({"monitorId":1,"x":10,"y":20,"width":300})",
      R"({"monitorId":1,"x":10.0,"y":20,"width":300,"height":1})",
      R"({"monitorId":1,"x":10.5,"y":20,"width":300,"height":1})",
      R"({"monitorId":-1,"x":1,"y":20,"width":300,"height":1})",
      R"({"monitorId":4294967296,"x":1,"y":20,"width":300,"height":1})",
      R"({"monitorId":"1","x":1,"y":20,"width":300,"height":1})",
      R"({"monitorId":null,"x":1,"y":20,"width":300,"height":1})",
      "[1,2,3,4]",
      "[1,2,3,4,5,6]",
      "7",
      "null",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(decode_region(json::parse(text))) << text;
  }
  // The error for a wrong JSON type names struct Region.
  EXPECT_NE(decode_region(json::parse("true")).error().find("struct Region"), std::string::npos);
}

TEST(OverlayInfoJson, WritesTheKeysInOrderAndScaleInItsShortestForm) {
  OverlayInfo info;
  info.monitor = {65537, "DP \"1\"", -1536, 0, 1536, 864, 1.25f, true};
  info.image_width = 1920;
  info.image_height = 1080;
  info.session = 18446744073709551615ull;
  info.preselect_full = true;
  info.mode = SessionMode::kRecord;
  // Keys keep this order, the quotes in the name are escaped, and the largest 64-bit session is
  // written exactly.
  EXPECT_EQ(write_overlay_info_json(info),
            R"({"id":65537,"name":"DP \"1\"","x":-1536,"y":0,"width":1536,"height":864,)"
            R"("scale":1.25,"primary":true,"imageWidth":1920,"imageHeight":1080,)"
            R"("session":18446744073709551615,"preselectFull":true,"mode":"record"})");

  // Scales take the shortest form that reads back to the same float, always with a fraction, so
  // 1.1f is "1.1"; infinity and NaN become null so the text stays valid JSON.
  const std::pair<float, const char*> scales[] = {
      {1.0f, "1.0"}, {1.5f, "1.5"}, {0.1f, "0.1"},
      {2.0f, "2.0"}, {1.1f, "1.1"}, {std::numeric_limits<float>::infinity(), "null"},
      {kNaN, "null"}};
  for (auto [scale, text] : scales) {
    info.monitor.scale = scale;
    info.mode = SessionMode::kScreenshot;
    const std::string json = write_overlay_info_json(info);
    // The trailing comma makes "1.0" match only the whole value.
    EXPECT_NE(json.find(std::string("\"scale\":") + text + ","), std::string::npos) << json;
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  }
}

}  // namespace
}  // namespace brimlow::capture
