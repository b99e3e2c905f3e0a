// The capture session: its start on the session thread, going live on the main thread, its end.
//
// Going live (captures stored, overlays shown, Escape registered) and taking a session down both
// run on the main thread under the state's lifecycle lock, and both first look at whether the
// session is still the current one. So a reset that lands while a session starts either comes
// before (the session then shows nothing and grabs no key) or after (and takes down what it
// finds); it can never leave a visible overlay or a global Escape grab behind.

#include <fmt/format.h>
#include <malloc.h>

#include <thread>

#include "capture/capture.hpp"
#include "capture/monitor_regions.hpp"
#include "capture/grab.hpp"
#include "capture/internal.hpp"
#include "capture/overlay_info.hpp"
#include "capture/session.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace brimlow::capture {

namespace {

using Clock = std::chrono::steady_clock;

// Lifecycle lock held.
bool is_current(const AppState& st, std::uint64_t session) {
  return st.active.load() && st.session_counter.load() == session;
}

enum class WindowWork { kWithWindows, kStateOnly };

// Lifecycle lock held; on the main thread when windows are touched.
void take_down(shell::App& app, AppState& st, WindowWork work) {
  if (work == WindowWork::kWithWindows) {
    (void)unregister_escape_shortcut(app);
    for (const std::string& label : app.window_labels()) {
      if (!detail::is_overlay_label(label)) continue;
      (void)app.emit_to(label, "capture:reset", "null");
      shell::Window window(app, label);
      (void)window.hide();
      (void)window.set_backdrop(std::nullopt);  // lets the grab's memory go
    }
  }
  std::vector<MonitorCapture> dropped;
  {
    std::lock_guard lock(st.captures_mutex);
    dropped.swap(st.captures);
  }
  dropped.clear();  // the images are freed outside the lock
  // A session moves hundreds of megabytes through the worker threads' heaps (grabs, strips, PNGs);
  // give what is free back to the system rather than keep it for the next session.
  ::malloc_trim(0);
  {
    std::lock_guard lock(st.session_started_mutex);
    st.session_started.reset();
  }
  st.annotating = false;
  st.record_mode = false;
  st.active = false;  // last: a new session cannot start before this one is down
}

// Ends the session (only `only` when given); true when it did.
bool end_session(shell::App& app, std::optional<std::uint64_t> only) {
  AppState& st = detail::state(app);
  bool ended = false;
  auto body = [&](WindowWork work) {
    std::lock_guard lock(st.lifecycle_mutex);
    if (only && st.session_counter.load() != *only) return;
    take_down(app, st, work);
    ended = true;
  };
  if (!app.run_on_main([&] { body(WindowWork::kWithWindows); })) {
    body(WindowWork::kStateOnly);  // the event loop has ended: no windows to care for
  }
  // Here rather than when a session starts, where it would cost the hotkey a round trip.
  if (ended) detail::forget_old_layouts(app);
  return ended;
}

void on_escape_shortcut(const std::weak_ptr<shell::App>& weak, platform::KeyState key) {
  if (key != platform::KeyState::kPressed) return;
  shell::AppHandle app = weak.lock();
  if (!app) return;
  // Made behind input an overlay's page has not taken yet (it loads, or is behind): it waits its
  // turn there and acts as the page takes it, which may end a text typed before it rather than
  // the session.
  if (app->take_escape_in_line()) return;
  // The event loop must not wait for the reset; without a thread it waits rather than skip it.
  if (!util::start_thread("a thread", [app] { reset_capture_session(*app); })) {
    reset_capture_session(*app);
  }
}

std::expected<void, std::string> register_escape_shortcut(shell::App& app) {
  auto& shortcuts = detail::services(app).shortcuts;
  if (!shortcuts) return std::unexpected("no shortcut service");
  std::weak_ptr<shell::App> weak = app.weak_from_this();
  return shortcuts->register_shortcut(
      kEscapeShortcut,
      [weak](const std::string&, platform::KeyState key) { on_escape_shortcut(weak, key); });
}

void debug_captures(std::uint64_t session, const std::vector<MonitorCapture>& captures,
                    Clock::duration elapsed) {
  if (!util::debug_enabled()) return;
  detail::debug("session {}: captured {} monitor(s) in {}", session, captures.size(),
                detail::format_duration(elapsed));
  for (const MonitorCapture& c : captures) {
    const MonitorInfo& m = c.info;
    detail::debug("  monitor {} {} at ({}, {}) {}x{} logical, scale {}, image {}x{}, primary {}",
                  m.id, util::quote(m.name), m.x, m.y, m.width, m.height, shortest_float(m.scale),
                  c.image.width, c.image.height, m.primary);
  }
}

void fail_session(shell::App& app, std::uint64_t session, const std::string& text) {
  util::write_diagnostic("[capture] ", text);
  // A reset that came meanwhile may have let a newer session start: leave that one alone.
  (void)reset_capture_session_if(app, session);
  (void)app.emit("capture-error", shell::json_string(text));
}

// How far the overlay page darkens the image outside a selection (DIM in
// web/src/overlay/paint.ts): the window shows the image that dark until its page has drawn.
constexpr double kPageDimming = 0.45;

// On the main thread: stores the captures, shows each overlay over its grab, tells its page and
// registers Escape, all only while the session is still the current one.
bool go_live(shell::App& app, std::uint64_t session, std::vector<MonitorCapture> captures,
             const std::vector<OverlayInfo>& overlays, Clock::time_point started) {
  AppState& st = detail::state(app);
  std::lock_guard lifecycle(st.lifecycle_mutex);
  if (!is_current(st, session)) return false;

  std::vector<FrozenImage> natives;
  for (const MonitorCapture& c : captures) natives.push_back(c.image);
  {
    std::lock_guard lock(st.captures_mutex);
    st.captures = std::move(captures);
    st.captures_session = session;
  }
  for (std::size_t i = 0; i < overlays.size(); ++i) {
    const OverlayInfo& info = overlays[i];
    const std::string label = detail::overlay_label(info.monitor.id);
    shell::Window window(app, label);
    if (natives[i].bgrx) {
      (void)window.set_backdrop(shell::Backdrop{info.image_width, info.image_height,
                                                natives[i].stride, natives[i].bgrx,
                                                natives[i].owner, kPageDimming});
    }
    if (auto sent = app.emit_to(label, "capture:start", write_overlay_info_json(info)); !sent) {
      util::write_diagnostic("[overlay] ",
                             fmt::format("cannot signal {}: {}", label, sent.error()));
    }
    (void)window.show();
    detail::debug("overlay {} visible after {}", info.monitor.id,
                  detail::format_duration(Clock::now() - started));
  }
  if (auto registered = register_escape_shortcut(app); !registered) {
    detail::debug("cannot register global Escape: {}", registered.error());
  }
  return true;
}

}  // namespace

std::expected<void, std::string> unregister_escape_shortcut(shell::App& app) {
  std::expected<void, std::string> result;
  const bool ran = app.run_on_main([&] {
    auto& shortcuts = detail::services(app).shortcuts;
    if (shortcuts) result = shortcuts->unregister(kEscapeShortcut);
  });
  if (!ran) return std::unexpected("the event loop has ended");
  return result;
}

void run_capture_session(shell::AppHandle app, Preselect preselect, SessionMode mode) {
  AppState& st = detail::state(*app);
  std::uint64_t session = 0;
  Clock::time_point started;
  {
    std::lock_guard lifecycle(st.lifecycle_mutex);
    if (st.active.exchange(true)) return;  // a session or a quick capture runs
    st.annotating = false;  // an annotation that raced the last reset must not carry over
    st.record_mode = mode == SessionMode::kRecord;
    started = Clock::now();
    {
      std::lock_guard lock(st.session_started_mutex);
      st.session_started = started;
    }
    session = st.session_counter.fetch_add(1) + 1;
  }

  auto captures = capture_all_monitors(*app);
  if (!captures) return fail_session(*app, session, captures.error());
  debug_captures(session, *captures, Clock::now() - started);

  std::vector<MonitorInfo> monitors;
  for (const MonitorCapture& c : *captures) monitors.push_back(c.info);
  const std::size_t preselected = primary_index(monitors);
  std::vector<OverlayInfo> overlays;
  for (std::size_t i = 0; i < captures->size(); ++i) {
    const MonitorCapture& c = (*captures)[i];
    overlays.push_back(OverlayInfo{c.info, c.image.width, c.image.height, session,
                                   preselect == Preselect::kFullMonitor && i == preselected, mode});
  }

  if (auto prepared = prepare_overlay_windows(*app, monitors); !prepared) {
    return fail_session(*app, session, prepared.error());
  }
  detail::debug("session {}: overlay windows ready in {}", session,
                detail::format_duration(Clock::now() - started));

  bool live = false;
  app->run_on_main([&] { live = go_live(*app, session, std::move(*captures), overlays, started); });
  if (!live) return;  // ended meanwhile; the images go with `captures`

  // Without the tracker the session goes on, focus not following the cursor; Escape still ends
  // it.
  util::start_thread_or_report("[capture] ", "the cursor tracker",
                               [app, session] { track_cursor(app, session); });
}

void reset_capture_session(shell::App& app) { (void)end_session(app, std::nullopt); }

bool end_session_of_ended_page(shell::App& app, std::string_view label, bool input_kept) {
  if (!detail::is_overlay_label(label)) return false;
  AppState& st = detail::state(app);
  const std::uint64_t session = st.session_counter.load();
  if (!st.active.load()) return false;
  bool live = false;
  {
    std::lock_guard lock(st.captures_mutex);
    live = st.captures_session == session;
  }
  if (!live || input_kept) {
    detail::debug(
        "session {}: the page of {} ended before it took any of the session; it goes on "
        "over the page loading again",
        session, label);
    return false;
  }
  const bool handed_over = st.drawing_taken_session.load() == session;
  if (!end_session(app, session)) return false;
  util::write_diagnostic("[capture] ",
                         fmt::format("session {} ended: the page of {} stopped", session, label));
  return !handed_over;
}

bool end_session_on_unanswered_escape(shell::App& app, std::string_view label) {
  if (!detail::is_overlay_label(label)) return false;
  detail::debug("Escape on {} while its page cannot take it: the session ends", label);
  reset_capture_session(app);
  return true;
}

bool reset_capture_session_if(shell::App& app, std::uint64_t session) {
  return end_session(app, session);
}

}  // namespace brimlow::capture
