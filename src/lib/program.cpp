#include "lib/program.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "actions/launchers.hpp"
#include "actions/record_upload.hpp"
#include "builtin_recorder/builtin_recorder.hpp"
#include "capture/after_capture.hpp"
#include "capture/state.hpp"
#include "commands/dispatch.hpp"
#include "desktop/tray_state.hpp"
#include "desktop/user_notices.hpp"
#include "lib/cli.hpp"
#include "lib/run_event.hpp"
#include "lib/setup.hpp"
#include "lib/window_events.hpp"
#include "manifest/embedded_assets.hpp"
#include "manifest/program_manifest.hpp"
#include "manifest/stack_thread.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "platform/files/durable_file.hpp"
#include "platform/hotkeys/global_shortcuts.hpp"
#include "platform/monitors/monitors.hpp"
#include "platform/notifications/notifications.hpp"
#include "platform/opener/opener.hpp"
#include "platform/screen/screen.hpp"
#include "platform/services.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/tray/icon_folder.hpp"
#include "platform/tray/tray_icon.hpp"
#include "platform/updater/updater.hpp"
#include "product.hpp"
#include "record/recording.hpp"
#include "share/share.hpp"
#include "shell/desktop_app.hpp"
#include "update/update_hooks.hpp"
#include "update/update.hpp"
#include "util/diagnostics.hpp"
#include "util/end_signals.hpp"
#include "util/thread.hpp"

namespace brimlow::lib {

namespace {

// The manifest's default window icon is square, of this side.
constexpr std::uint32_t kDefaultIconSide = 32;

[[noreturn]] void fail(std::string_view message, int status) {
  util::write_diagnostic("", message);
  std::exit(status);
}

// The process's arguments, program path first, as the kernel holds them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string working_dir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  return error ? std::string() : dir.string();
}

// The compiled-in manifest, built on a thread of its own with an 8 MiB stack and waited for.
shell::AppManifest build_context() {
  std::expected<shell::AppManifest, std::string> built = std::unexpected("not built");
  auto ran = manifest::run_with_stack(manifest::kManifestStackBytes, [&] {
    built = manifest::build_manifest(manifest::embedded_assets());
  });
  if (!ran) fail(fmt::format("unable to create thread with 8MiB stack: {}", ran.error()), 1);
  if (!built) {
    fail(fmt::format("[brimlow] the generated application context panicked during creation: {}",
                     built.error()),
         101);
  }
  return std::move(*built);
}

// Becomes the running instance, or hands this start's arguments to the one that runs and ends
// with status 0; when neither can be done, says why and ends with status 1.
std::unique_ptr<platform::InstanceListener> claim_instance(shell::App& app,
                                                           std::vector<std::string> args) {
  platform::InstanceRequest request;
  request.app_id = std::string(kProductIdentifier);
  request.self = {std::move(args), working_dir()};
  request.on_second_start = [&app](platform::SecondStart start) { on_second_instance(app, start); };
  request.post = [&app](std::function<void()> job) { app.post_to_main(std::move(job)); };
  auto claim = platform::claim_single_instance(std::move(request));
  if (!claim) {
    // Only the holder of the instance lock may run: a second tray icon, hotkeys that fail and two
    // writers of the settings file are worse than a start that says why it ends. Its request is
    // not performed here either, so it can never run twice.
    util::write_diagnostic("[brimlow] ", fmt::format("cannot start: {}", claim.error()));
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
  }
  if (std::holds_alternative<platform::HandedOver>(*claim)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
  }
  return std::move(std::get<std::unique_ptr<platform::InstanceListener>>(*claim));
}

// The updater trusts the compiled-in key alone and replaces the executable the program was
// started from.
void register_updater(shell::App& app, std::string pubkey) {
  update::UpdaterSetup setup;
  setup.pubkey = std::move(pubkey);
  if (auto executable = platform::own_executable_path()) {
    setup.executable = std::move(*executable);
  } else {
    util::write_diagnostic("[update] ", executable.error());
  }
  app.manage<update::UpdaterSetup>(std::move(setup));
}

// The desktop's facilities, chosen once. One that cannot be had is reported and left out; the
// code that needs it then answers that it is not available.
void register_services(shell::DesktopApp& app, std::vector<std::uint8_t> default_icon) {
  platform::Services services;

  services.opener = platform::make_desktop_opener();
  services.dialogs = platform::make_gtk_file_dialogs(
      [&app](std::move_only_function<void()> work) { return app.post_to_main(std::move(work)); });
  services.clipboard = platform::make_gtk_clipboard(
      [&app](std::move_only_function<void()> work) { return app.run_on_main(std::move(work)); });
  if (auto screen = platform::make_xcb_screen_grabber()) {
    services.screen = std::move(*screen);
  } else {
    util::write_diagnostic("[capture] ", screen.error());
  }

  if (auto shortcuts = platform::make_x11_global_shortcuts()) {
    services.shortcuts = std::move(*shortcuts);
  } else {
    util::write_diagnostic("[hotkey] ", shortcuts.error());
  }

  if (auto autostart = platform::make_xdg_autostart_for_self(
          std::string(kProductIdentifier), std::string(kProductName), {"--minimized"})) {
    services.autostart = std::move(*autostart);
  } else {
    util::write_diagnostic("[autostart] ", autostart.error());
  }

  // Every monitor of an X display has the toolkit's one scale, as every window has.
  if (auto monitors = platform::make_x11_monitor_source(std::nullopt, app.screen_scale())) {
    services.monitors = std::move(*monitors);
  } else {
    util::write_diagnostic("[overlay] ", monitors.error());
  }

  services.make_tray_icon = platform::make_indicator_tray_icon;
  if (default_icon.size() == std::size_t{kDefaultIconSide} * kDefaultIconSide * 4) {
    services.app_icon = std::make_shared<const platform::RgbaIcon>(
        platform::RgbaIcon{kDefaultIconSide, kDefaultIconSide, std::move(default_icon)});
  }
  app.manage<platform::Services>(std::move(services));
}

// A built-in recording as the recording area holds it.
class BuiltinRecorder final : public record::Recorder {
 public:
  // The recorder thread may report its failure before anyone watches, and after this object is
  // gone: the two meet here.
  struct Watch {
    std::mutex mutex;
    std::optional<std::string> cause;
    std::function<void(const std::string&)> ended;
  };

  BuiltinRecorder(builtin_recorder::BuiltInHandle handle, std::shared_ptr<Watch> watch)
      : handle_(std::move(handle)), watch_(std::move(watch)) {}
  void note_stop(std::chrono::steady_clock::time_point asked) override {
    builtin_recorder::note_builtin_stop(handle_, asked);
  }
  std::optional<std::string> stop() override {
    const builtin_recorder::BuiltinStop stopped = builtin_recorder::stop_builtin_recorder(handle_);
    failed_ = stopped.failed;
    still_writing_ = stopped.still_writing;
    if (stopped.problem && stopped.behind) return *stopped.problem + "; " + *stopped.behind;
    return stopped.problem ? stopped.problem : stopped.behind;
  }
  bool failed() const override { return failed_; }
  bool still_writing() const override { return still_writing_; }
  void watch(std::function<void(const std::string&)> ended) override {
    std::optional<std::string> cause;
    {
      std::lock_guard lock(watch_->mutex);
      cause = watch_->cause;
      if (!cause) watch_->ended = std::move(ended);
    }
    if (cause) ended(*cause);
  }

  static void report(const std::shared_ptr<Watch>& watch, const std::string& cause) {
    std::function<void(const std::string&)> ended;
    {
      std::lock_guard lock(watch->mutex);
      watch->cause = cause;
      ended = std::move(watch->ended);
    }
    if (ended) ended(cause);
  }

 private:
  builtin_recorder::BuiltInHandle handle_;
  std::shared_ptr<Watch> watch_;
  bool failed_ = false;
  bool still_writing_ = false;
};

// Notifications on their way to the desktop: the program's end waits for them, as what a Quit
// has to tell (a recording it could not wait for) is told last.
struct NotificationsInFlight {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};
NotificationsInFlight& notifications_in_flight() {
  static NotificationsInFlight in_flight;
  return in_flight;
}
// Above the notification call's own limit of about two seconds.
constexpr auto kNotificationWait = std::chrono::seconds(3);

void wait_for_notifications() {
  NotificationsInFlight& in_flight = notifications_in_flight();
  std::unique_lock lock(in_flight.mutex);
  in_flight.changed.wait_for(lock, kNotificationWait, [&] { return in_flight.count == 0; });
}

// What the user must learn, told where the user sees it: a desktop notification. Without a
// notification service it stays with standard error and the pages' "capture-error".
void show_notification(std::string summary, std::string body) {
  // Counted until the thread's work is over, however it ends, or the work is dropped unstarted.
  struct Counted {
    Counted() {
      std::lock_guard lock(notifications_in_flight().mutex);
      ++notifications_in_flight().count;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
      NotificationsInFlight& in_flight = notifications_in_flight();
      {
        std::lock_guard lock(in_flight.mutex);
        --in_flight.count;
      }
      in_flight.changed.notify_all();
    }
  };
  // The call waits on the session bus: never on the main thread.
  util::start_thread_or_report(
      "[brimlow] ", "a thread", [summary, body, counted = std::make_shared<Counted>()] {
        if (auto shown =
                platform::show_desktop_notification(std::string(kProductName), summary, body);
            !shown) {
          util::debug_line(fmt::format("no desktop notification: {}", shown.error()));
        }
      });
}

// An end signal (a log-out, Ctrl+C) that comes before the event loop takes them: noted here, and
// raised again once the loop's handler is in place, so that the program ends as a Quit ends it
// whenever the signal came.
volatile sig_atomic_t early_end_signal = 0;

void note_end_signal(int number) { early_end_signal = number; }

void hold_end_signals() {
  struct sigaction action {};
  action.sa_handler = note_end_signal;
  sigemptyset(&action.sa_mask);
  sigset_t held;
  sigemptyset(&held);
  for (int number : util::kEndSignals) {
    ::sigaction(number, &action, nullptr);
    sigaddset(&held, number);
  }
  // The command blocks them across its hand-over to this program: one sent meanwhile is
  // delivered now.
  ::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

void pass_on_early_end_signal() {
  if (const int number = early_end_signal; number != 0) ::raise(number);
}

void show_recording_failure(shell::App&, const std::string& message) {
  show_notification("Recording failed", message);
}

// A kept recording with something the user should know: it fell behind, or it is kept as parts
// until a start joins them.
void show_recording_note(shell::App&, const std::string& message) {
  show_notification("Recording kept", message);
}

// Something that costs part of a running recording, or may cost a recording (no mark, a mark of
// another machine left alone).
void show_recording_notice(shell::App&, const std::string& message) {
  show_notification("Recording", message);
}

// What recording reaches of the capture session, the monitors and the built-in recorder.
record::RecordLinks record_links() {
  record::RecordLinks links;
  links.end_capture_session = [](shell::App& app) {
    const bool was_active = app.state<capture::AppState>().active;
    capture::reset_capture_session(app);
    return was_active;
  };
  links.list_monitors = [](shell::App& app) { return capture::list_monitor_infos(app); };
  links.list_audio_inputs = builtin_recorder::list_audio_inputs;
  links.start_builtin =
      [](shell::AppHandle app, const record::RecordRequest& request,
         const std::filesystem::path& path,
         record::MicChoice& mic) -> std::expected<std::unique_ptr<record::Recorder>, std::string> {
    const builtin_recorder::Environment environment{app->state<platform::Services>().monitors.get(),
                                                    std::nullopt};
    if (auto available = builtin_recorder::builtin_recorder_available(environment); !available) {
      return std::unexpected(available.error());
    }
    auto watch = std::make_shared<BuiltinRecorder::Watch>();
    auto handle = builtin_recorder::start_builtin_recorder(
        environment, request, path, mic,
        [watch](const std::string& cause) { BuiltinRecorder::report(watch, cause); });
    if (!handle) return std::unexpected(handle.error());
    return std::make_unique<BuiltinRecorder>(std::move(*handle), std::move(watch));
  };
  links.share_video = actions::share_recording;
  links.show_failure = show_recording_failure;
  links.show_note = show_recording_note;
  links.show_notice = show_recording_notice;
  return links;
}

// Shown overlays keep their layers' buffers in their web process, growing with every session: once
// sessions have stopped for a while, the process is ended and the pages load again in a fresh
// one. Not sooner: a session that finds the pages loading, or in a fresh process, takes longer to
// answer (the in-place editor 1.1-1.3 s after mouse-up against 0.3-0.6 s warm), and sessions
// come in runs. After many sessions in a run, a short pause is enough, so the process cannot grow
// without bound while sessions keep coming.
constexpr auto kCaptureIdle = std::chrono::seconds(60);
constexpr int kCaptureBusyShows = 10;
constexpr auto kCaptureBusyIdle = std::chrono::seconds(3);
// The editor, welcome and notices are shown rarely: their process ends once they have
// all been hidden this long, and they load again when next asked for.
constexpr auto kPagesIdle = std::chrono::seconds(60);

void set_web_process_policies(shell::App& app) {
  app.set_idle_process(shell::PageProcess::kCapture,
                       {shell::IdleProcess::Action::kReload, kCaptureIdle, [](shell::App& a) {
                          // A session starting now is about to show them; a recording
                          // without its bar must not lose frames to a reload.
                          return !a.state<capture::AppState>().active.load() &&
                                 !record::is_recording(a);
                        },
                        kCaptureBusyShows, kCaptureBusyIdle});
  app.set_idle_process(shell::PageProcess::kPages,
                       {shell::IdleProcess::Action::kClose, kPagesIdle,
                        [](shell::App& a) { return !record::is_recording(a); }});
}

// How long a Quit waits for a recording to finish, from BRIMLOW_QUIT_LIMIT_MS when it holds a
// whole number of milliseconds from 1 to an hour: tests hold a finish on either side of the limit
// without racing it. Otherwise record::kExitFinishBound.
std::chrono::milliseconds quit_limit() {
  const char* text = std::getenv("BRIMLOW_QUIT_LIMIT_MS");
  if (!text) return record::kExitFinishBound;
  const std::string_view digits(text);
  long ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc() || end != digits.data() + digits.size() || ms < 1 || ms > 3'600'000) {
    util::write_diagnostic("[brimlow] ",
                           fmt::format("BRIMLOW_QUIT_LIMIT_MS is not a number of milliseconds from "
                                       "1 to 3600000: {}",
                                       digits));
    return record::kExitFinishBound;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

int program_main() { run(); }

void run() {
  hold_end_signals();
  // A file size limit fails the write in question (the capture says so) instead of ending the
  // program.
  platform::ignore_file_size_signal();
  auto made = shell::make_desktop_app();
  if (!made) fail(fmt::format("[brimlow] cannot start: {}", made.error()), 1);
  std::shared_ptr<shell::DesktopApp> app = *made;
  const std::vector<std::string> args = own_arguments();

  // A later start ends here, before anything of its own is built.
  auto instance = claim_instance(*app, args);
  // Only the running instance gets here: icons of an earlier run that was killed are stale.
  platform::IconFolder::remove_leftovers();

  app->manage<capture::AppState>();
  // Capture hands a screenshot to sharing through this starter only; a program that quits
  // starts no upload.
  app->manage<capture::CaptureLinks>(
      capture::CaptureLinks{[](shell::AppHandle handle, std::vector<std::uint8_t> png,
                               std::optional<util::Anchor> anchor) {
        if (!actions::may_start(*handle, actions::Work::kUpload)) return;
        share::upload_capture(std::move(handle), std::move(png), anchor);
      }});
  app->manage<record::RecordState>();
  {
    auto& record_state = app->state<record::RecordState>();
    std::lock_guard lock(record_state.mutex);
    record_state.exit_bound = quit_limit();
  }
  app->manage<update::UpdateState>();
  app->manage<share::ShareState>();
  app->manage<record::RecordLinks>(record_links());

  app->manage<desktop::UserNotices>(desktop::UserNotices{show_notification});
  app->set_window_event_handler(on_window_event);
  set_web_process_policies(*app);
  app->set_invoke_handler(commands::invoke_handler);
  app->set_invoke_check(commands::check_invoke);
  app->set_setup([args](shell::App& a) { return setup_app(a, args); });
  // A logout, a service manager or Ctrl+C ends the program exactly as Quit does.
  app->set_end_signal_handler([](shell::App& a) { actions::quit_app(a); });
  pass_on_early_end_signal();
  // An update restarts the program as it was started, without repeating what the flags did.
  app->set_restart_arguments(without_action_flags(args));

  shell::AppManifest manifest = build_context();
  std::vector<std::uint8_t> default_icon = manifest.default_icon_rgba;
  std::string updater_key = manifest.updater.pubkey;
  if (auto built = app->build(std::move(manifest)); !built) {
    fail(fmt::format("[brimlow] error while building the application: {}", built.error()), 1);
  }
  register_services(*app, std::move(default_icon));
  // The updater is the last of the services.
  register_updater(*app, std::move(updater_key));

  // Once an exit passes, the loop runs no later start's request: such a start is no longer
  // answered, and so waits for this process to end and then starts the program itself.
  app->set_run_event_handler([listener = instance.get()](shell::App& a, shell::RunEvent& event) {
    on_run_event(a, event);
    if (!event.exit_prevented()) listener->stop_listening();
  });
  const int code = app->run();
  // No later start is heard from here on, but the instance is let go only by the process's end:
  // until then what the program leaves (a recording its Quit could not wait for) is still its
  // own, and a start meanwhile waits instead of running beside it.
  instance->stop_listening();
  desktop::remove_tray_icon(*app);
  wait_for_notifications();
  std::fflush(stdout);
  std::fflush(stderr);
  // Not std::exit: its static destructors would run while pool workers (an upload, a dialog the
  // loop no longer answers) may still use what they destroy.
  _exit(code);
}

}  // namespace brimlow::lib
