#pragma once
// The program's rectangles and the one place where they are converted into each other.
//
// Three kinds of pixels meet on the desktop:
// - physical pixels: the display server's own, in screen coordinates (monitors, work areas, the
//   tray icon, grabs), integers;
// - logical pixels: physical ones divided by the monitor's scale, as windows and pages use them
//   (popup positions, anchors, the recording bar, recorded areas), 64-bit floats;
// - image pixels: the columns and rows of one captured image (a selected region), unsigned.
//
// The rounding rules live here and nowhere else:
// - a scale below 0.1, or one that is not a number, counts as 0.1 (`usable_scale`);
// - a physical coordinate or length becomes logical by a 32-bit float division, rounded half away
//   from zero and saturated to its field's range (`logical_coordinate`, `logical_length`);
// - a logical value becomes a whole pixel by rounding half away from zero, saturated to signed
//   32 bits (`round_to_i32`); a value that is not a number gives 0;
// - rectangles of floats (`to_logical`) are divided without rounding.

#include <cstdint>
#include <string>

namespace brimlow::util {

struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

struct LogicalPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

// The rectangle of a page's control that a notice is placed next to: in the page's logical
// pixels as the page hands it in, in logical screen pixels once converted.
using Anchor = LogicalRect;

// A rectangle of one captured image.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// One monitor as the program records it. Position and size are logical pixels.
struct MonitorInfo {
  std::uint32_t id = 0;  // stable for a monitor across sessions
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;  // at least 0.1
  bool primary = false;
};

// The factor used for conversions: at least 0.1, and 0.1 for a factor that is not a number.
float usable_scale(float scale);
double usable_scale(double scale);

// A physical coordinate or length in logical pixels (see the rules above).
std::int32_t logical_coordinate(std::int32_t physical, float scale);
std::uint32_t logical_length(std::uint32_t physical, float scale);

// Rounded half away from zero and saturated to signed 32 bits; not a number gives 0.
std::int32_t round_to_i32(double value);

// True when the two rectangles share at least one pixel.
bool intersects(const PhysicalRect& a, const PhysicalRect& b);

// A physical rectangle in logical pixels, unrounded.
LogicalRect to_logical(const PhysicalRect& rect, double scale);
// A rectangle of a monitor's captured image in logical screen pixels.
LogicalRect image_to_screen(const MonitorInfo& monitor, const PixelRect& rect);
// Page pixels of a window whose inner top-left corner is at `inner_position` (physical) to
// logical screen pixels.
LogicalRect page_to_screen(const LogicalRect& rect, PhysicalPoint inner_position, double scale);

}  // namespace brimlow::util
