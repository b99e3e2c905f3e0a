/*
 * Prepares the running instance as the shell's setup hook: it loads the settings into shared
 * state, then registers update hooks and settings listeners, builds the tray, shows the welcome
 * page once, registers hotkeys and start at log-on, and settles the version facts before starting
 * the update-check and warm-up threads. The settings state is managed before the hooks, listeners
 * and tray that read it. A failed tray or thread start ends setup with that error; any other
 * failure only becomes a diagnostic line. The command line is acted on last, as a first launch.
 */
#include "lib/setup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "actions/hotkeys.hpp"
#include "actions/launchers.hpp"
#include "actions/settings_listeners.hpp"
#include "actions/tray_actions.hpp"
#include "capture/capture.hpp"
#include "desktop/popups.hpp"
#include "desktop/tray_state.hpp"
#include "lib/cli.hpp"
#include "platform/services.hpp"
#include "product.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "update/update_hooks.hpp"
#include "update/update.hpp"
#include "update/version.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::lib {
namespace {

constexpr double kUpdateNoticeWidth = 392;
constexpr double kUpdateNoticeHeight = 170;
constexpr double kRecorderWidth = 680;
constexpr double kRecorderHeight = 84;
constexpr auto kWarmUpDelay = std::chrono::milliseconds(300);

// An existing welcome window is only brought forward; otherwise one is created hidden and
// unclosable, and a failure to create it is only reported.
void show_or_create_welcome(shell::App& app) {
  if (app.has_window("welcome")) {
    actions::show_welcome_window(app);
    return;
  }
  auto config = shell::centered_window("welcome", "Welcome to Brimlow", 440, 430);
  config.visible = false;  // the page shows it through welcome_ready
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.closable = false;  // the page closes it through dismiss_welcome
  if (auto made = app.create_window(config); !made) {
    util::write_diagnostic("[welcome] ",
                           fmt::format("cannot create welcome window: {}", made.error()));
  }
}

// The autostart service is absent when it could not be had at start-up; that case and a failed
// enable both end as diagnostic lines only.
void enable_autostart(shell::App& app) {
  platform::Services* services = app.try_state<platform::Services>();
  if (!services || !services->autostart) {
    util::write_diagnostic("[autostart] ", "start at log-on is not available");
    return;
  }
  if (auto enabled = services->autostart->enable(); !enabled) {
    util::write_diagnostic("[autostart] ", enabled.error());
  }
}

}  // namespace

void register_update_hooks(shell::App& app) {
  update::UpdateHooks hooks;
  hooks.open_notice = [](shell::App& a) {
    const util::LogicalPoint at =
        desktop::popover_position(a, kUpdateNoticeWidth, kUpdateNoticeHeight);
    return desktop::open_popover(a, "update", "Brimlow update", kUpdateNoticeWidth,
                                 kUpdateNoticeHeight, at.x, at.y);
  };
  hooks.set_tray_update = desktop::set_tray_update;
  hooks.capture_or_recording = [](shell::App& a) {
    auto* capture = a.try_state<capture::AppState>();
    return (capture && capture->active.load()) || record::is_recording(a);
  };
  // Any recording is finished before the tray icon goes; the icon's removal is posted to the main
  // thread and its outcome is ignored.
  hooks.before_exit = [](shell::App& a) {
    actions::finish_recording_before_exit(a);
    // The icon leaves with the program; a restart replaces the process before the loop's end.
    (void)a.run_on_main([&a] { desktop::remove_tray_icon(a); });
  };
  app.manage<update::UpdateHooks>(std::move(hooks));
}

desktop::TrayHandlers tray_handlers() {
  desktop::TrayHandlers handlers;
  handlers.on_menu = actions::on_tray_menu_event;
  handlers.is_recording = record::is_recording;
  handlers.quitting = actions::quitting;
  return handlers;
}

// Example: a stored update_available of "1.2.0" with a running "1.3.0" is not newer, so it is
// cleared; if the running version cannot be parsed, any stored update_available is cleared and
// last_version takes the raw text.
void settle_version_facts(shell::App& app, StartupSave save) {
  settings::Settings snapshot = settings::settings_snapshot(app);
  auto running = update::parse_version_text(kProductVersion);
  const std::string running_text = running ? running->text() : std::string(kProductVersion);
  bool changed = false;

  if (!snapshot.update_available.empty()) {
    auto available = update::parse_version_text(snapshot.update_available);
    if (!available || !running || !(*available > *running)) {
      snapshot.update_available.clear();
      changed = true;
    }
  }
  auto& update_state = app.state<update::UpdateState>();
  if (snapshot.last_version != running_text) {
    // An empty last_version (a first run) is recorded without counting as an update, so no update
    // window is shown.
    if (!snapshot.last_version.empty()) update_state.just_updated = true;
    snapshot.last_version = running_text;
    changed = true;
  }
  std::optional<std::string> available;
  if (!snapshot.update_available.empty()) available = snapshot.update_available;
  // With kKeepFile the corrected snapshot replaces the in-memory settings while changes are
  // locked, leaving the file untouched.
  if (changed && save == StartupSave::kKeepFile) {
    // The file on disk is not ours to replace: the facts live in memory until a change is saved.
    auto& state = app.state<settings::SettingsState>();
    auto changing = state.lock_changes();
    state.replace(std::move(snapshot));
  } else if (changed) {
    if (auto saved = settings::save_settings(app, std::move(snapshot)); !saved) {
      util::write_diagnostic("[settings] ", saved.error());
    }
  }
  // Uses the value after any clearing above, so the tray never offers a version that is not newer
  // than the running one.
  desktop::set_tray_update(app, available);
  if (update_state.just_updated) update::show_update_window(app);
}

std::expected<void, std::string> setup_app(shell::App& app, const std::vector<std::string>& args) {
  // Only the running instance gets here: what an earlier run left half-written is gone for good.
  settings::remove_stale_temporaries(app);
  settings::SettingsLoad load = settings::load_settings_reporting(app);
  // The choice here decides in settle_version_facts whether corrected facts are written to disk or
  // kept in memory only.
  const StartupSave save =
      settings::keep_unaccepted_settings(load) ? StartupSave::kWrite : StartupSave::kKeepFile;
  const settings::Settings loaded = std::move(load.settings);
  // The state gets its own clone, so `loaded` stays readable below for the welcome, hotkey and
  // autostart choices.
  app.manage<settings::SettingsState>(settings::clone_settings(loaded));
  register_update_hooks(app);
  actions::add_settings_listeners(app);

  // Only the running instance gets here, so a marked recording belongs to a program that ended.
  // Its recorder may take seconds to end: checked beside the running program, from before
  // anything can start a recording, which waits for the check.
  record::keep_interrupted_recording_later(app.shared_from_this());
  // Returning here skips everything after it: no welcome, hotkeys, threads or command-line
  // handling.
  if (auto built = desktop::build_tray(app, tray_handlers()); !built) return built;

  if (!loaded.welcome_shown) show_or_create_welcome(app);

  if (auto hotkeys = actions::register_hotkeys(app, loaded); !hotkeys) {
    util::write_diagnostic("[hotkey] ", hotkeys.error());
  }
  if (loaded.autostart) enable_autostart(app);

  settle_version_facts(app, save);

  if (auto started = util::start_thread(
          "the update-check thread",
          // Moved in: the loop lets the app go between checks, which a copy kept here would not.
          [handle = app.shared_from_this()]() mutable {
            update::update_check_loop(std::move(handle));
          });
      !started) {
    return started;
  }
  if (auto started = util::start_thread(
          "the warm-up thread", [handle = app.shared_from_this()] { warm_up_windows(handle); });
      !started) {
    return started;
  }

  // Runs after both threads have started, so a flag's capture or recording starts with the rest of
  // the program in place.
  handle_cli_args(app, args, Launch::kFirst);
  return {};
}

// Runs on its own thread after a short pause; each step's failure is only reported and the later
// steps still run.
void warm_up_windows(shell::AppHandle app) {
  std::this_thread::sleep_for(kWarmUpDelay);
  if (auto monitors = capture::list_monitor_infos(*app); !monitors) {
    util::write_diagnostic("[overlay] ", monitors.error());
  } else if (auto prepared = capture::prepare_overlay_windows(*app, *monitors); !prepared) {
    util::write_diagnostic("[overlay] ", prepared.error());
  }
  // The recorder window is built only once; a window that already exists is left as it is.
  if (!app->has_window("recorder")) {
    if (auto built = record::build_recorder_window(*app, 0, 0, kRecorderWidth, kRecorderHeight);
        !built) {
      util::write_diagnostic("[record] ", built.error());
    }
  }
  if (auto settings = app->declared_window("main"); !settings) {
    util::write_diagnostic("[brimlow] ", settings.error());
  }
}

}  // namespace brimlow::lib
