// Tells the overlay under the cursor where the cursor is and gives it keyboard focus, so that a
// page knows the position before its first mouse event.

#include <fmt/format.h>

#include <thread>

#include "capture/monitor_regions.hpp"
#include "capture/internal.hpp"
#include "capture/session.hpp"

namespace brimlow::capture {

namespace {

constexpr auto kTickPeriod = std::chrono::milliseconds(16);
// A cursor off every monitor (or unreadable) moves focus to the primary overlay only after
// this many ticks, giving the pointer time to settle.
constexpr std::uint64_t kFallbackTick = 7;

struct Sent {
  std::uint32_t monitor_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Sent&, const Sent&) = default;
};

}  // namespace

void track_cursor(shell::AppHandle app, std::uint64_t session) {
  AppState& st = detail::state(*app);
  if (!st.active.load()) return;
  auto& pointer_source = detail::services(*app).monitors;

  std::uint64_t tick = 0;
  std::optional<Sent> last_sent;
  std::optional<std::uint32_t> last_focused;

  while (!st.annotating.load() && st.session_counter.load() == session) {
    std::vector<MonitorInfo> monitors;
    {
      std::lock_guard lock(st.captures_mutex);
      for (const MonitorCapture& c : st.captures) monitors.push_back(c.info);
    }
    if (monitors.empty()) return;

    std::optional<CursorHit> hit;
    if (pointer_source) {
      if (auto pointer = pointer_source->pointer_position()) {
        hit = locate_cursor(monitors, pointer->x, pointer->y);
      }
    }

    // Annotation may have begun while the pointer was read (a round trip to the X server): the
    // annotating overlay keeps the focus and the others hear of no move.
    if (st.annotating.load() || st.session_counter.load() != session) return;

    std::optional<std::size_t> target;
    if (hit) {
      const MonitorInfo& m = monitors[hit->index];
      const Sent now{m.id, hit->x, hit->y};
      if (last_sent != now) {
        last_sent = now;
        (void)app->emit_to(detail::overlay_label(m.id), "cursor:move",
                           fmt::format(R"({{"x":{},"y":{}}})", hit->x, hit->y));
      }
      target = hit->index;
    } else if (tick >= kFallbackTick) {
      target = primary_index(monitors);
    }

    if (target) {
      const std::uint32_t id = monitors[*target].id;
      // A hidden overlay refuses; the next tick asks again.
      if (last_focused != id && focus_overlay(*app, id)) {
        detail::debug("focus -> overlay {}", id);
        last_focused = id;
      }
    }

    std::this_thread::sleep_for(kTickPeriod);
    ++tick;
    if (!st.active.load()) return;
  }
}

}  // namespace brimlow::capture
