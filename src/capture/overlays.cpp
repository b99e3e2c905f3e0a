// The overlay windows, one per monitor, and the commands their pages call.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "capture/capture.hpp"
#include "capture/frozen_image.hpp"
#include "capture/internal.hpp"
#include "capture/overlay_info.hpp"
#include "capture/session.hpp"

namespace brimlow::capture {

namespace {

shell::WindowConfig overlay_window_config(const MonitorInfo& monitor) {
  shell::WindowConfig config;
  config.label = detail::overlay_label(monitor.id);
  config.page = "index.html";
  config.title = "Capture";
  config.x = monitor.x;
  config.y = monitor.y;
  config.width = monitor.width;
  config.height = monitor.height;
  config.visible = false;
  config.decorations = false;
  config.always_on_top = true;
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.focus = false;
  config.skip_taskbar = true;
  config.visible_on_all_workspaces = true;
  // The frozen grab is painted natively beneath the page, which stays transparent.
  config.native_backdrop = true;
  // Shown overlays leave buffers in their web process; a process of their own can be renewed
  // between sessions without touching the other pages.
  config.process = shell::PageProcess::kCapture;
  // It holds the keyboard over the whole monitor: Escape must end the session even when the page
  // is not there to take it.
  config.escape_fallback = true;
  return config;
}

// Captures lock held.
const MonitorCapture* find_capture(const AppState& st, std::uint32_t monitor_id) {
  auto it = std::find_if(st.captures.begin(), st.captures.end(),
                         [&](const MonitorCapture& c) { return c.info.id == monitor_id; });
  return it == st.captures.end() ? nullptr : &*it;
}

// The first grab into fresh buffers costs far more than later ones; a monitor that just got its
// overlay (the warm-up, or a monitor new to this session) has them made now.
void prepare_grab(shell::App& app, std::uint32_t monitor_id) {
  platform::Services& services = detail::services(app);
  if (!services.monitors || !services.screen) return;
  auto listed = services.monitors->list_monitors();
  if (!listed) return;
  for (const platform::ScreenMonitor& m : *listed) {
    if (m.id != monitor_id) continue;
    if (auto ready = services.screen->prepare(m.rect.x, m.rect.y, m.rect.width, m.rect.height);
        !ready) {
      detail::debug("cannot prepare the grab of monitor {}: {}", monitor_id, ready.error());
    }
  }
}

}  // namespace

void detail::forget_old_layouts(shell::App& app) {
  platform::Services& services = detail::services(app);
  if (!services.monitors || !services.screen) return;
  auto listed = services.monitors->list_monitors();
  if (!listed) return;
  std::vector<util::PhysicalRect> rects;
  for (const platform::ScreenMonitor& m : *listed) rects.push_back(m.rect);
  services.screen->keep_only(rects);
}

std::expected<void, std::string> prepare_overlay_windows(shell::App& app,
                                                         const std::vector<MonitorInfo>& monitors) {
  std::set<std::string, std::less<>> wanted;
  for (const MonitorInfo& m : monitors) wanted.insert(detail::overlay_label(m.id));

  for (const std::string& label : app.window_labels()) {
    if (!detail::is_overlay_label(label) || wanted.contains(label)) continue;
    detail::debug("dropping stale {}", label);
    (void)shell::Window(app, label).destroy();
  }

  for (const MonitorInfo& m : monitors) {
    const std::string label = detail::overlay_label(m.id);
    // The warm-up and a session may prepare at once: the look and the creation are one step on
    // the main thread, so whichever comes second finds the window the first one made.
    std::expected<bool, std::string> created = std::unexpected("the event loop has ended");
    app.run_on_main([&] {
      if (app.has_window(label)) {
        shell::Window window(app, label);
        (void)window.set_position({static_cast<double>(m.x), static_cast<double>(m.y)});
        (void)window.set_size({static_cast<double>(m.width), static_cast<double>(m.height)});
        created = false;
        return;
      }
      if (auto window = app.create_window(overlay_window_config(m)); !window) {
        created = std::unexpected(window.error());
        return;
      }
      created = true;
    });
    if (!created) {
      return std::unexpected(fmt::format("cannot create overlay window: {}", created.error()));
    }
    if (!*created) continue;
    detail::debug("created {} at ({}, {}) {}x{}", label, m.x, m.y, m.width, m.height);
    prepare_grab(app, m.id);
  }
  return {};
}

bool focus_overlay(shell::App& app, std::uint32_t monitor_id) {
  const std::string label = detail::overlay_label(monitor_id);
  bool asked = false;
  // The look and the focus are one step on the main thread: a session taken down between them
  // would have its hidden overlay shown again by the focus, over the screen with no session.
  app.run_on_main([&] {
    if (!app.has_window(label)) return;
    shell::Window window(app, label);
    auto visible = window.is_visible();
    if (!visible || !*visible) return;
    (void)window.set_focus();
    asked = true;
  });
  return asked;
}

std::expected<std::string, std::string> overlay_info_json(shell::App& app,
                                                          std::uint32_t monitor_id) {
  AppState& st = detail::state(app);
  OverlayInfo info;
  {
    std::lock_guard lock(st.captures_mutex);
    const MonitorCapture* capture = find_capture(st, monitor_id);
    if (!capture) return std::unexpected("no capture session");
    info.monitor = capture->info;
    info.image_width = capture->image.width;
    info.image_height = capture->image.height;
  }
  info.session = st.session_counter.load();
  info.preselect_full = false;
  info.mode = st.record_mode.load() ? SessionMode::kRecord : SessionMode::kScreenshot;
  return write_overlay_info_json(info);
}

std::expected<shell::SharedBytes, std::string> overlay_pixels(shell::App& app,
                                                              std::uint32_t monitor_id) {
  AppState& st = detail::state(app);
  FrozenImage image;
  {
    std::lock_guard lock(st.captures_mutex);
    const MonitorCapture* capture = find_capture(st, monitor_id);
    if (!capture) return std::unexpected("capture session expired");
    image = capture->image;
  }
  // Converted now, after the overlay is up, and given to the reply alone: no RGBA copy of the
  // monitor stays once the page has it.
  return frozen_rgba(image);
}

std::expected<void, std::string> overlay_ready(shell::App& app, std::uint32_t monitor_id) {
  AppState& st = detail::state(app);
  {
    std::lock_guard lock(st.captures_mutex);
    if (!find_capture(st, monitor_id)) return {};
  }
  // The session shows the window as soon as its grab is in; this only covers a window whose
  // show failed then (showing a visible one again could take the focus from another overlay).
  if (auto window = app.get_window(detail::overlay_label(monitor_id))) {
    if (!window->is_visible().value_or(false)) (void)window->show();
  }
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    std::lock_guard lock(st.session_started_mutex);
    started = st.session_started;
  }
  if (started) {
    detail::debug("overlay {} page ready after {}", monitor_id,
                  detail::format_duration(std::chrono::steady_clock::now() - *started));
  }
  return {};
}

std::expected<void, std::string> begin_annotation(shell::App& app, std::uint32_t monitor_id) {
  AppState& st = detail::state(app);
  {
    // A late call from the page of an earlier session, or for a monitor this session did not
    // capture, must not take Escape from the running session.
    std::lock_guard lock(st.captures_mutex);
    if (!st.active.load() || st.captures_session != st.session_counter.load() ||
        !find_capture(st, monitor_id)) {
      return {};
    }
    // Stops the cursor tracker. Set while the captures are there, so a reset that follows
    // clears it.
    st.annotating = true;
  }
  (void)unregister_escape_shortcut(app);  // the page handles keys itself from now on
  const std::string own = detail::overlay_label(monitor_id);
  for (const std::string& label : app.window_labels()) {
    if (detail::is_overlay_label(label) && label != own) {
      (void)app.emit_to(label, "capture:lock", "null");
    }
  }
  (void)focus_overlay(app, monitor_id);
  detail::debug("annotating on overlay {}", monitor_id);
  return {};
}

}  // namespace brimlow::capture
