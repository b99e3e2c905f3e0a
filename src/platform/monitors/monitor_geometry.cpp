/*
 * Clips a monitor to the desktop-wide work area, and supplies a monitor source whose monitor list
 * and pointer a test sets and reads back under one mutex.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/monitors/monitors.hpp"

namespace brimlow::platform {

util::PhysicalRect clip_work_area(const util::PhysicalRect& monitor,
                                  const std::optional<util::PhysicalRect>& work_area) {
  if (!work_area) return monitor;
  // The edges are computed in 64 bits so that x + width cannot overflow. Monitor {0,0,1920,1080}
  // and work area {0,32,3840,2128} give left 0, top 32, right 1920, bottom 1080, hence
  // {0,32,1920,1048}.
  const std::int64_t left = std::max<std::int64_t>(monitor.x, work_area->x);
  const std::int64_t top = std::max<std::int64_t>(monitor.y, work_area->y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width,
                                                    std::int64_t{work_area->x} + work_area->width);
  const std::int64_t bottom = std::min<std::int64_t>(
      std::int64_t{monitor.y} + monitor.height, std::int64_t{work_area->y} + work_area->height);
  // When there is no overlap, the result is the whole monitor rather than an empty rectangle.
  if (right <= left || bottom <= top) return monitor;
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

void MemoryMonitorSource::set_monitors(
    std::expected<std::vector<ScreenMonitor>, std::string> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void MemoryMonitorSource::set_pointer(std::expected<util::PhysicalPoint, std::string> pointer) {
  std::lock_guard lock(mutex_);
  pointer_ = std::move(pointer);
}

std::expected<std::vector<ScreenMonitor>, std::string> MemoryMonitorSource::list_monitors() {
  std::lock_guard lock(mutex_);
  // Returns the stored value or error as it was last set. Before any set, this is a default-built
  // value.
  return monitors_;
}

std::expected<util::PhysicalPoint, std::string> MemoryMonitorSource::pointer_position() {
  // The atomic counter needs no lock. It counts every call, including those that return an error.
  ++pointer_reads_;
  std::lock_guard lock(mutex_);
  return pointer_;
}

}  // namespace brimlow::platform
