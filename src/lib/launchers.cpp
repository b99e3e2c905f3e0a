#include "lib/launchers.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "util/diagnostics.hpp"
#include "settings/settings_file.hpp"

namespace brimlow::lib {
namespace {

// Starts `body` on a plain thread that nobody joins. The launchers' callers cannot be told of a
// failure, so a thread the system refuses becomes a diagnostic line.
template <class Body>
void start_thread(std::string_view area, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    util::write_diagnostic(area, fmt::format("cannot start a thread: {}", error.what()));
  }
}

}  // namespace

void spawn_capture(shell::App& app, capture::Preselect preselect, capture::SessionMode mode) {
  start_thread("[capture] ", [handle = app.shared_from_this(), preselect, mode] {
    capture::run_capture_session(handle, preselect, mode);
  });
}

void capture_fullscreen(shell::App& app) {
  if (settings::settings_snapshot(app).after_capture == settings::AfterCapture::kEditor) {
    spawn_capture(app, capture::Preselect::kFullMonitor, capture::SessionMode::kScreenshot);
    return;
  }
  start_thread("[capture] ",
               [handle = app.shared_from_this()] { capture::quick_fullscreen_capture(handle); });
}

void spawn_finish_recording(shell::App& app, record::FinishMode mode) {
  start_thread("[record] ", [handle = app.shared_from_this(), mode] {
    record::finish_recording_worker(handle, mode);
  });
}

void record_fullscreen(shell::App& app) {
  if (record::is_recording(app)) {
    spawn_finish_recording(app, record::FinishMode::kStop);
    return;
  }
  start_thread("[record] ",
               [handle = app.shared_from_this()] { record::record_fullscreen_worker(handle); });
}

void toggle_region_recording(shell::App& app) {
  if (record::is_recording(app)) {
    spawn_finish_recording(app, record::FinishMode::kStop);
  } else {
    spawn_capture(app, capture::Preselect::kNone, capture::SessionMode::kRecord);
  }
}

void show_main_window(shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  // Each request is tried even when the one before failed.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void show_welcome_window(shell::App& app) {
  auto window = app.get_window("welcome");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

void quit_app(shell::App& app) {
  // The recording file is finalised and kept before the program ends; how it went changes nothing.
  if (record::is_recording(app)) (void)record::finish_recording(app, record::FinishMode::kStop);
  exit_app(app);
}

void exit_app(shell::App& app) {
  if (app.is_main_thread() || app.post_to_main([] {})) {
    app.exit(0);
    return;
  }
  // The event loop is gone and cannot take the request: end here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace brimlow::lib
