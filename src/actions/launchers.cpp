#include "actions/launchers.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include "desktop/tray_state.hpp"
#include "product.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::actions {
namespace {

// Set by the first Quit of the program's run.
struct QuitUnderWay {
  std::atomic<bool> taken{false};
};

struct Refusal {
  std::string_view prefix;
  std::string_view what;
};

Refusal refusal_of(Work work) {
  switch (work) {
    case Work::kCapture: return {"[capture] ", "no new capture is started"};
    case Work::kRecording: return {"[record] ", "no new recording is started"};
    case Work::kUpload: return {"[share] ", "no upload is started"};
    case Work::kCopy: return {"[record] ", "nothing is copied to the clipboard"};
  }
  return {"[brimlow] ", "nothing new is started"};
}

// The launchers' threads, started once may_start has agreed.
void start_capture_thread(shell::App& app, capture::Preselect preselect,
                          capture::SessionMode mode) {
  util::start_thread_or_report("[capture] ", "a thread",
                               [handle = app.shared_from_this(), preselect, mode] {
                                 capture::run_capture_session(handle, preselect, mode);
                               });
}

void start_finish_thread(shell::App& app, record::FinishMode mode) {
  // The stop's instant is now, not when its thread gets to run.
  record::note_stop_asked(app);
  util::start_thread_or_report("[record] ", "a thread", [handle = app.shared_from_this(), mode] {
    record::finish_recording_worker(handle, mode);
  });
}

}  // namespace

bool quitting(shell::App& app) {
  const QuitUnderWay* quit = app.try_state<QuitUnderWay>();
  return quit && quit->taken.load();
}

std::expected<void, std::string> may_start(shell::App& app, Work work) {
  if (!quitting(app)) return {};
  const Refusal refusal = refusal_of(work);
  std::string line = fmt::format("{} is quitting: {}.", kProductName, refusal.what);
  util::write_diagnostic(refusal.prefix, line);
  return std::unexpected(std::move(line));
}

void spawn_capture(shell::App& app, capture::Preselect preselect, capture::SessionMode mode) {
  const Work work = mode == capture::SessionMode::kRecord ? Work::kRecording : Work::kCapture;
  if (!may_start(app, work)) return;
  start_capture_thread(app, preselect, mode);
}

void capture_fullscreen(shell::App& app) {
  if (!may_start(app, Work::kCapture)) return;
  if (settings::settings_snapshot(app).after_capture == settings::AfterCapture::kEditor) {
    start_capture_thread(app, capture::Preselect::kFullMonitor, capture::SessionMode::kScreenshot);
    return;
  }
  util::start_thread_or_report("[capture] ", "a thread", [handle = app.shared_from_this()] {
    capture::quick_fullscreen_capture(handle);
  });
}

void spawn_finish_recording(shell::App& app, record::FinishMode mode) {
  // A Stop or a Cancel only ends work, and the Quit's own finish takes the recording anyway;
  // a copy or an upload of it would be new work.
  if (mode == record::FinishMode::kCopy && !may_start(app, Work::kCopy)) return;
  if (mode == record::FinishMode::kUpload && !may_start(app, Work::kUpload)) return;
  start_finish_thread(app, mode);
}

void record_fullscreen(shell::App& app) {
  // A toggle: refused as a whole, as the press may have meant a start.
  if (!may_start(app, Work::kRecording)) return;
  if (record::is_recording(app)) {
    start_finish_thread(app, record::FinishMode::kStop);
    return;
  }
  util::start_thread_or_report("[record] ", "a thread", [handle = app.shared_from_this()] {
    record::record_fullscreen_worker(handle);
  });
}

void toggle_region_recording(shell::App& app) {
  if (!may_start(app, Work::kRecording)) return;
  if (record::is_recording(app)) {
    start_finish_thread(app, record::FinishMode::kStop);
  } else {
    start_capture_thread(app, capture::Preselect::kNone, capture::SessionMode::kRecord);
  }
}

std::expected<void, std::string> spawn_region_recording(shell::App& app,
                                                        std::optional<record::Bar> bar,
                                                        record::RecordRequest request) {
  if (auto allowed = may_start(app, Work::kRecording); !allowed) return allowed;
  return util::start_thread("the recording", [handle = app.shared_from_this(), bar, request] {
    record::record_region_worker(handle, bar, request);
  });
}

void show_main_window(shell::App& app) {
  // Made at warm-up; asked for here too, in case it went or the warm-up has not made it yet.
  auto window = app.declared_window("main");
  if (!window) {
    util::write_diagnostic("[brimlow] ", window.error());
    return;
  }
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

bool finish_recording_before_exit(shell::App& app) {
  return record::finish_recording_for_exit(app.shared_from_this());
}

void quit_app(shell::App& app) {
  // Only the first Quit ends the program. A later one (a second click, a repeated SIGTERM at
  // log-out) finds the recording already taken out of the state by the first one's finish, and
  // would end the program before that finish has kept and shown the file; the first one ends it
  // anyway, at the latest at its bound. A Quit during a Stop's finish waits for it the same way.
  app.manage<QuitUnderWay>();  // one made before stays
  if (app.state<QuitUnderWay>().taken.exchange(true)) return;
  // The tray asks quitting() for its menu: it shows that the program is finishing.
  desktop::sync_tray_icon(app);
  if (!record::recording_busy(app) && !share::holds_unkept_links(app)) {
    exit_app(app);
    return;
  }
  // Stopping a recorder takes seconds, more when it hangs, and so may a write of the list of
  // shares: never on the main loop, which keeps the tray and every window alive meanwhile. The
  // links only the share notice can delete go with the program unless the list keeps them now.
  auto quit = [handle = app.shared_from_this()] {
    // The links are kept, or named, beside the recording's finish, so that the two together take
    // no longer than the Quit's limit.
    auto links_done = std::make_shared<std::promise<void>>();
    std::future<void> links = links_done->get_future();
    if (auto started = util::start_thread("a thread",
                                          [handle, links_done] {
                                            share::keep_held_links_for_exit(handle);
                                            links_done->set_value();
                                          });
        !started) {
      share::keep_held_links_for_exit(handle);
      links_done->set_value();
    }
    (void)finish_recording_before_exit(*handle);
    links.wait();  // bounded by its own limit, within the recording's
    exit_app(*handle);
  };
  if (auto started = util::start_thread("the quit", std::move(quit)); !started) {
    util::write_diagnostic("[brimlow] ", started.error());
    // Bounded, and the user learns of each link that goes.
    share::keep_held_links_for_exit(app.shared_from_this());
    exit_app(app);
  }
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

}  // namespace brimlow::actions
