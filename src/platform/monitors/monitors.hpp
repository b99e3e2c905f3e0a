#pragma once
// The monitors of the desktop and the pointer, in physical pixels of the whole screen. The capture
// and the popup placement turn these into their own records.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/geometry.hpp"

namespace brimlow::platform {

struct ScreenMonitor {
  // Stays the same for a monitor as long as the display server runs.
  std::uint32_t id = 0;
  std::string name;
  util::PhysicalRect rect;
  // The part of the monitor that panels and docks leave free.
  util::PhysicalRect work_area;
  // Physical pixels per logical pixel, at least 0.1.
  double scale = 1.0;
  bool primary = false;
  friend bool operator==(const ScreenMonitor&, const ScreenMonitor&) = default;
};

// Any thread may call.
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // In the order the display server lists them; empty when it lists none. Exactly one monitor
  // of a non-empty list is primary.
  virtual std::expected<std::vector<ScreenMonitor>, std::string> list_monitors() = 0;
  virtual std::expected<util::PhysicalPoint, std::string> pointer_position() = 0;
};

// RandR 1.5 monitors of an X display (none: $DISPLAY). On X11 every monitor has the same scale,
// GDK's; the caller passes it in and makes a new source when it changes. Work areas come from the
// window manager's _NET_WORKAREA, clipped to each monitor; without it a monitor is all work area.
std::expected<std::unique_ptr<MonitorSource>, std::string> make_x11_monitor_source(
    std::optional<std::string> display_name, double scale);

// The work area of `monitor` under the desktop-wide `work_area`: their overlap, or the whole
// monitor when there is no work area or they do not overlap.
util::PhysicalRect clip_work_area(const util::PhysicalRect& monitor,
                                  const std::optional<util::PhysicalRect>& work_area);

// A source whose answers the test sets.
class MemoryMonitorSource final : public MonitorSource {
 public:
  void set_monitors(std::expected<std::vector<ScreenMonitor>, std::string> monitors);
  void set_pointer(std::expected<util::PhysicalPoint, std::string> pointer);
  std::expected<std::vector<ScreenMonitor>, std::string> list_monitors() override;
  std::expected<util::PhysicalPoint, std::string> pointer_position() override;
  // How often the pointer was read: a test waits on it instead of sleeping for a reader's ticks.
  std::uint64_t pointer_reads() const { return pointer_reads_.load(); }

 private:
  std::atomic<std::uint64_t> pointer_reads_{0};
  std::mutex mutex_;
  std::expected<std::vector<ScreenMonitor>, std::string> monitors_{};
  std::expected<util::PhysicalPoint, std::string> pointer_{};
};

}  // namespace brimlow::platform
