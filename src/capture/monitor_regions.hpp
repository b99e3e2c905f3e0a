#pragma once
// The arithmetic of capture: monitors as the capture records them, the monitor under the cursor,
// the selected region clamped to its image and placed on the screen. Pure functions over the
// conversions of util/geometry.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "capture/capture.hpp"
#include "capture/state.hpp"
#include "platform/monitors/monitors.hpp"
#include "util/geometry.hpp"

namespace brimlow::capture {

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
std::optional<util::PixelRect> clamp_region(const Region& region, std::uint32_t image_width,
                                            std::uint32_t image_height);

// The region as received (not clamped), in logical screen pixels of the monitor it lies on.
util::Anchor region_anchor(const MonitorInfo& monitor, const Region& region);

}  // namespace brimlow::capture
