#pragma once
// The arithmetic of capture: logical and physical pixels, the monitor under the cursor, the
// selected region clamped to its image and placed on the screen. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "capture/capture.hpp"
#include "capture/state.hpp"
#include "lib/popups.hpp"
#include "platform/monitors/monitors.hpp"

namespace brimlow::capture {

// The factor used for conversions: at least 0.1, and 0.1 for a factor that is not a number.
float conversion_scale(float scale);
double conversion_scale(double scale);

// A physical coordinate or length in the monitor's logical pixels: divided by the scale in 32-bit
// floating point, rounded half away from zero, saturated to the field's range (not a number: 0).
std::int32_t logical_coordinate(std::int32_t physical, float scale);
std::uint32_t logical_length(std::uint32_t physical, float scale);

// Rounded half away from zero and saturated to signed 32 bits; not a number gives 0.
std::int32_t round_to_i32(double value);

// One monitor of the display server as the capture records it. A monitor without a name is
// called "Unknown Monitor {id}".
MonitorInfo monitor_info_from_screen(const platform::ScreenMonitor& monitor);

// The first monitor whose physical rectangle (rebuilt from its logical one) holds the cursor,
// and the cursor in that monitor's logical pixels relative to its top-left corner.
struct CursorHit {
  std::size_t index = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::optional<CursorHit> locate_cursor(std::span<const MonitorInfo> monitors, double cx, double cy);

// The monitor a full-screen preselection or a lost cursor falls back to: the first primary one,
// else the first. `monitors` must not be empty.
std::size_t primary_index(std::span<const MonitorInfo> monitors);

// The region cut to an image of width x height: a start beyond the image moves onto its last
// column or row, a size beyond an edge stops there. Nothing when no pixel remains.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
std::optional<PixelRect> clamp_region(const Region& region, std::uint32_t image_width,
                                      std::uint32_t image_height);

// The region as received (not clamped), in logical screen pixels of the monitor it lies on.
lib::Anchor region_anchor(const MonitorInfo& monitor, const Region& region);

}  // namespace brimlow::capture
