/*
 * Converts between physical and logical pixels and locates things on screen. Every division goes
 * through conversion_scale, so a zero, negative or NaN scale never divides. Results are rounded
 * and saturated to their integer type. monitor_info_from_screen stores the already clamped scale,
 * which locate_cursor later multiplies by to rebuild each monitor's physical bounds. clamp_region
 * cuts a selection to its image. region_anchor places the unclamped selection in logical screen
 * pixels.
 */
#include "capture/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brimlow::capture {

// NaN is tested first because std::max(NaN, 0.1) returns the NaN.
float conversion_scale(float scale) { return std::isnan(scale) ? 0.1f : std::max(scale, 0.1f); }
double conversion_scale(double scale) { return std::isnan(scale) ? 0.1 : std::max(scale, 0.1); }

std::int32_t logical_coordinate(std::int32_t physical, float scale) {
  // For example, physical 3841 at scale 1.5 gives 2560.67, which rounds to 2561.
  const float value = std::round(static_cast<float>(physical) / conversion_scale(scale));
  if (std::isnan(value)) return 0;
  // 2^31 is exact in a float; the largest int32 is not.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::uint32_t logical_length(std::uint32_t physical, float scale) {
  const float value = std::round(static_cast<float>(physical) / conversion_scale(scale));
  // physical is unsigned and the scale at least 0.1, so this only catches a result of 0.
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::int32_t round_to_i32(double value) {
  const double rounded = std::round(value);
  if (std::isnan(rounded)) return 0;
  // 2147483647.0 is exact in a double, so anything at or above it maps to the maximum.
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

MonitorInfo monitor_info_from_screen(const platform::ScreenMonitor& monitor) {
  // Clamped once here, so the stored scale never needs another check where it divides or
  // multiplies later.
  const float scale = conversion_scale(static_cast<float>(monitor.scale));
  MonitorInfo info;
  info.id = monitor.id;
  info.name = monitor.name.empty() ? fmt::format("Unknown Monitor {}", monitor.id) : monitor.name;
  info.x = logical_coordinate(monitor.rect.x, scale);
  info.y = logical_coordinate(monitor.rect.y, scale);
  info.width = logical_length(monitor.rect.width, scale);
  info.height = logical_length(monitor.rect.height, scale);
  info.scale = scale;
  info.primary = monitor.primary;
  return info;
}

std::optional<CursorHit> locate_cursor(std::span<const MonitorInfo> monitors, double cx,
                                       double cy) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    const double s = static_cast<double>(m.scale);
    // Physical bounds are rebuilt from the rounded logical values, so they can differ slightly
    // from the display server's own.
    const double left = m.x * s;
    const double top = m.y * s;
    const double right = left + m.width * s;
    const double bottom = top + m.height * s;
    // Comparisons with a value that is not a number fail, so such a cursor is on no monitor.
    if (left <= cx && cx < right && top <= cy && cy < bottom) {
      // For example, a monitor at logical x 1920 with scale 2 starts at physical 3840. A cursor at
      // 4000 gives (4000 - 3840) / 2 = 80.
      return CursorHit{i, round_to_i32((cx - left) / s), round_to_i32((cy - top) / s)};
    }
  }
  return std::nullopt;
}

std::size_t primary_index(std::span<const MonitorInfo> monitors) {
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [](const MonitorInfo& m) { return m.primary; });
  // An empty span also yields 0, an index callers cannot use.
  return it == monitors.end() ? 0 : static_cast<std::size_t>(it - monitors.begin());
}

std::optional<PixelRect> clamp_region(const Region& region, std::uint32_t image_width,
                                      std::uint32_t image_height) {
  // For an empty image both are 0, so the width or height below becomes 0 and the result is
  // nothing.
  const std::uint32_t last_column = image_width == 0 ? 0 : image_width - 1;
  const std::uint32_t last_row = image_height == 0 ? 0 : image_height - 1;
  PixelRect rect;
  // For example, with a 100 x 50 image, x 120 becomes 99 and a width of 30 is cut to 1.
  rect.x = std::min(region.x, last_column);
  rect.y = std::min(region.y, last_row);
  rect.width = std::min(region.width, image_width > rect.x ? image_width - rect.x : 0u);
  rect.height = std::min(region.height, image_height > rect.y ? image_height - rect.y : 0u);
  if (rect.width == 0 || rect.height == 0) return std::nullopt;
  return rect;
}

lib::Anchor region_anchor(const MonitorInfo& monitor, const Region& region) {
  const double s = conversion_scale(static_cast<double>(monitor.scale));
  // Region values are divided by the clamped scale to turn image pixels into logical ones, then
  // offset by the monitor's logical origin.
  return lib::Anchor{monitor.x + region.x / s, monitor.y + region.y / s, region.width / s,
                     region.height / s};
}

}  // namespace brimlow::capture
