/*
 * Turns the display server's monitors into the records the capture keeps, and does the sums on
 * those records: which monitor holds the cursor, what part of a region lies inside an image, and
 * where a region sits on the screen. Logical values come from dividing physical pixels by the
 * monitor's scale, and locate_cursor multiplies them back by the same stored scale. No function
 * keeps state; each takes its inputs and returns a value.
 */
#include "capture/monitor_regions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brimlow::capture {

MonitorInfo monitor_info_from_screen(const platform::ScreenMonitor& monitor) {
  // Every coordinate below is divided by this adjusted scale, not the raw one, and the same value
  // is stored in info.scale so later conversions use matching numbers.
  const float scale = util::usable_scale(static_cast<float>(monitor.scale));
  MonitorInfo info;
  info.id = monitor.id;
  info.name = monitor.name.empty() ? fmt::format("Unknown Monitor {}", monitor.id) : monitor.name;
  info.x = util::logical_coordinate(monitor.rect.x, scale);
  info.y = util::logical_coordinate(monitor.rect.y, scale);
  info.width = util::logical_length(monitor.rect.width, scale);
  info.height = util::logical_length(monitor.rect.height, scale);
  info.scale = scale;
  info.primary = monitor.primary;
  return info;
}

std::optional<CursorHit> locate_cursor(std::span<const MonitorInfo> monitors, double cx,
                                       double cy) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorInfo& m = monitors[i];
    // The physical rectangle is rebuilt from the logical one, so the cursor is taken in physical
    // pixels: a monitor at logical x 1280, width 1280, scale 1.5 spans physical 1920 to 3840.
    const double s = static_cast<double>(m.scale);
    const double left = m.x * s;
    const double top = m.y * s;
    const double right = left + m.width * s;
    const double bottom = top + m.height * s;
    // Comparisons with a value that is not a number fail, so such a cursor is on no monitor.
    if (left <= cx && cx < right && top <= cy && cy < bottom) {
      // Offsets go back to logical pixels and are rounded: cx 2000 on a monitor whose left is 1920
      // at scale 1.5 gives 80 / 1.5 = 53.3, so x 53.
      return CursorHit{i, util::round_to_i32((cx - left) / s), util::round_to_i32((cy - top) / s)};
    }
  }
  return std::nullopt;
}

std::size_t primary_index(std::span<const MonitorInfo> monitors) {
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [](const MonitorInfo& m) { return m.primary; });
  // Returns 0 both when the first monitor is primary and when none is.
  return it == monitors.end() ? 0 : static_cast<std::size_t>(it - monitors.begin());
}

std::optional<util::PixelRect> clamp_region(const Region& region, std::uint32_t image_width,
                                            std::uint32_t image_height) {
  // The zero checks keep the unsigned subtractions from wrapping. In a 100x50 image a region at
  // (120, 10) sized 30x100 becomes x 99, y 10, width min(30, 1) = 1, height min(100, 40) = 40. A
  // 0-wide image gives width 0 and so nothing.
  const std::uint32_t last_column = image_width == 0 ? 0 : image_width - 1;
  const std::uint32_t last_row = image_height == 0 ? 0 : image_height - 1;
  util::PixelRect rect;
  rect.x = std::min(region.x, last_column);
  rect.y = std::min(region.y, last_row);
  rect.width = std::min(region.width, image_width > rect.x ? image_width - rect.x : 0u);
  rect.height = std::min(region.height, image_height > rect.y ? image_height - rect.y : 0u);
  if (rect.width == 0 || rect.height == 0) return std::nullopt;
  return rect;
}

util::Anchor region_anchor(const MonitorInfo& monitor, const Region& region) {
  // The region's fields go through unchanged, so the anchor can reach past the image where the
  // clamped rectangle does not.
  return util::image_to_screen(monitor, {region.x, region.y, region.width, region.height});
}

}  // namespace brimlow::capture
