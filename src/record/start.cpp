// Starting a recording: the busy test, the recording bar, the end of the capture session, the
// reserved file, the microphone, the recorder, the stored recording and the tray.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "record/ffmpeg.hpp"
#include "record/recording.hpp"
#include "record/recording_tray.hpp"
#include "record/tray_look.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::record {
namespace {

constexpr double kMinimumSide = 2.0;
constexpr double kBarMargin = 20;  // the bar window is this much larger than the toolbar
constexpr double kBarLimit = 100'000;
constexpr auto kOverlayHideWait = std::chrono::milliseconds(350);
constexpr std::string_view kRecorderLabel = "recorder";
constexpr std::string_view kNoMicrophone = "No microphone is connected; recording without sound.";

void report_start_failure(shell::App& app, const std::string& message) {
  util::write_diagnostic("[record] ", message);
  (void)app.emit("capture-error", shell::json_string(message));
  // The pages that show capture errors are mostly hidden when a recording is started.
  const RecordLinks& links = record_links(app);
  if (links.show_failure) links.show_failure(app, fmt::format("Cannot record: {}", message));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Shows the bar window around the toolbar's place; the start goes on without it on failure.
void show_bar(shell::App& app, const RecordRequest& request, const Bar& bar) {
  (void)app.emit("recording:reset", "null");
  const double left = request.monitor.x + bar.x - kBarMargin;
  const double top = request.monitor.y + bar.y - kBarMargin;
  const double width = bar.width + 2 * kBarMargin;
  const double height = bar.height + 2 * kBarMargin;
  if (!app.has_window(kRecorderLabel)) {
    if (auto built = build_recorder_window(app, left, top, width, height); !built) {
      util::write_diagnostic("[record] ", built.error());
      return;
    }
  }
  // Not waited for: the start goes on while the window moves and shows.
  app.post_to_main([handle = app.shared_from_this(), left, top, width, height] {
    auto window = handle->get_window(kRecorderLabel);
    if (!window) return;
    (void)window->set_position({left, top});
    (void)window->set_size({width, height});
    (void)window->show();
  });
}

std::string sound_text(const MicChoice& mic) {
  std::string text = "none";
  if (mic.device) text = mic.device->name + (mic.use_default ? " (default)" : "");
  if (mic.issue) text = fmt::format("{} ({})", text, *mic.issue);
  return text;
}

// Ends this start's turn on every way out: the next start waiting, if any, runs.
struct TurnGuard {
  RecordState& state;
  std::uint64_t ticket;
  ~TurnGuard() {
    {
      std::lock_guard lock(state.mutex);
      std::erase_if(state.pending, [&](const PendingStart& p) { return p.ticket == ticket; });
      state.starting = !state.pending.empty();
    }
    state.turn.notify_all();
  }
};

// A stop came for this start. Under the state's lock.
bool cancelled_locked(const RecordState& state, std::uint64_t ticket) {
  for (const PendingStart& p : state.pending) {
    if (p.ticket == ticket) return p.cancel;
  }
  return false;
}

bool cancelled(RecordState& state, std::uint64_t ticket) {
  std::lock_guard lock(state.mutex);
  return cancelled_locked(state, ticket);
}

// A start given up because a stop came first: the pages hear it stopped, and standard error why.
void give_up(shell::App& app, std::string_view when) {
  util::write_diagnostic("[record] ",
                         fmt::format("recording cancelled {}: a stop came first", when));
  hide_recording_bar(app);
  emit_recording_stopped(app, false, std::nullopt);
}

std::expected<void, std::string> start_claimed(shell::AppHandle app, std::uint64_t ticket,
                                               RecordRequest request, std::optional<Bar> bar) {
  RecordState& state = app->state<RecordState>();
  const RecordLinks& links = record_links(*app);
  if (!(request.width >= kMinimumSide) || !(request.height >= kMinimumSide)) {
    return std::unexpected(std::string("the area to record is too small"));
  }

  bool tray_only = true;
  bar = usable_bar(bar);
  if (bar && !bar_overlaps(request, *bar)) {
    show_bar(*app, request, *bar);
    tray_only = false;
  }

  const bool was_active = links.end_capture_session ? links.end_capture_session(*app) : false;
  // The overlays need a moment to leave the screen before the first frame is grabbed.
  if (was_active) std::this_thread::sleep_for(kOverlayHideWait);

  if (cancelled(state, ticket)) {
    give_up(*app, "before it started");
    return {};
  }

  // A recording an earlier run left is dealt with first.
  std::shared_future<void> leftover_check;
  {
    std::lock_guard lock(state.mutex);
    leftover_check = state.leftover_check;
  }
  if (leftover_check.valid()) leftover_check.wait();

  const settings::Settings settings = settings::settings_snapshot(*app);
  auto path =
      settings::write_unique_file(settings::save_folder(*app), settings.file_prefix, "mp4", {});
  if (!path) return std::unexpected(path.error());

  const settings::Settings mic_settings = settings::settings_snapshot(*app);
  std::vector<AudioInput> inputs;
  if (mic_settings.mic && links.list_audio_inputs) inputs = links.list_audio_inputs();
  MicChoice mic = choose_microphone(mic_settings.mic, mic_settings.mic_device,
                                    mic_settings.mic_device_name, inputs);
  if (mic.issue) util::debug_line(fmt::format("microphone: {}", *mic.issue));

  if (cancelled(state, ticket)) {
    remove_quietly(*path);
    give_up(*app, "while the microphone was being set up");
    return {};
  }

  auto recorder = start_recorder(app, request, *path, mic);
  if (!recorder) {
    remove_quietly(*path);
    return std::unexpected(recorder.error());
  }

  // Marked before it is stored, so that a finish, which removes the mark, always comes after.
  // Without a mark it goes on, and the user hears now that a crash would leave it to nobody.
  const auto parts = (*recorder)->part_files();
  const auto marked = remember_recording(*app, *path, (*recorder)->processes(), parts);
  if (!marked) tell_unmarked_recording(*app, *path, marked.error(), parts);
  const std::uint64_t started_ms = wall_clock_ms();
  util::debug_line(fmt::format("recording {}x{} at ({}, {}) on monitor {} -> {}{}, sound: {}",
                               request.width, request.height, request.x, request.y,
                               request.monitor.id, path->string(),
                               tray_only ? " (tray only)" : " (bar)", sound_text(mic)));
  ActiveRecording active;
  active.handle = std::move(*recorder);
  active.path = *path;
  if (mic.device) active.audio = mic.device->name;
  active.audio_issue = mic.issue;
  active.started_at = std::chrono::steady_clock::now();
  active.started_ms = started_ms;
  active.start_ticket = ticket;
  active.marked = marked.has_value();
  Recorder& recorder_ref = *active.handle;
  std::optional<ActiveRecording> replaced;
  std::optional<TakenRecording> cancelled_here;
  {
    // The check and the store are one step: a stop finds either this start to cancel or the
    // recording to take, never neither.
    std::lock_guard lock(state.mutex);
    if (cancelled_locked(state, ticket)) {
      cancelled_here.emplace(TakenRecording{std::move(active), FinishCount(state)});
    } else {
      replaced = std::exchange(state.active, std::move(active));
      // Watched only once stored, so that the finish it starts finds the recording. A finish
      // takes the recorder out under this lock, so it is alive here.
      // What the user should hear while it runs (a part stands still, the microphone stopped),
      // where they see it, off the watcher's thread.
      recorder_ref.tell([handle = std::weak_ptr<shell::App>(app)](const std::string& notice) {
        auto app = handle.lock();
        if (!app) return;
        util::write_diagnostic("[record] ", notice);
        util::start_thread_or_report("[record] ", "a thread", [app, notice] {
          const RecordLinks& links = record_links(*app);
          if (links.show_notice) links.show_notice(*app, notice);
        });
      });
      recorder_ref.watch([handle = std::weak_ptr<shell::App>(app), ticket](const std::string&) {
        auto app = handle.lock();
        if (!app) return;
        util::start_thread_or_report("[record] ", "a thread", [app, ticket] {
          // Only the recording that ended: a later start or stop is not this one's business.
          std::optional<TakenRecording> own;
          {
            RecordState& state = app->state<RecordState>();
            std::lock_guard lock(state.mutex);
            if (state.active && state.active->start_ticket == ticket) {
              if (auto took = take_active_locked(state)) own.emplace(std::move(*took));
            }
          }
          if (!own) return;
          if (auto finished = finish_taken_recording(*app, std::move(*own), FinishMode::kStop);
              !finished) {
            report_finish_failure(*app, finished.error());
          }
        });
      });
    }
  }

  if (cancelled_here) {
    util::write_diagnostic("[record] ", "recording cancelled while it started: a stop came first");
    (void)finish_taken_recording(*app, std::move(*cancelled_here), FinishMode::kCancel);
    return {};
  }

  // A stop may land between the store and here: the tray and the pages hear of the recording
  // only while the state still holds it.
  const RecordingStatus status = recording_status_snapshot(*app);
  if (!status.recording) return {};
  if (set_tray_recording(*app, true)) emit_recording_started(*app, status);
  return {};
}

}  // namespace

std::optional<Bar> usable_bar(std::optional<Bar> bar) {
  if (!bar) return std::nullopt;
  for (double value : {bar->x, bar->y, bar->width, bar->height}) {
    if (!std::isfinite(value) || std::fabs(value) >= kBarLimit) return std::nullopt;
  }
  return bar;
}

bool bar_overlaps(const RecordRequest& request, const Bar& bar) {
  return request.x < bar.x + bar.width && bar.x < request.x + request.width &&
         request.y < bar.y + bar.height && bar.y < request.y + request.height;
}

MicChoice choose_microphone(bool mic_on, const std::string& mic_device,
                            const std::string& mic_device_name,
                            const std::vector<AudioInput>& inputs) {
  MicChoice choice;
  if (!mic_on) return choice;
  if (inputs.empty()) {
    choice.issue = std::string(kNoMicrophone);
    return choice;
  }
  const AudioInput* fallback = &inputs.front();
  for (const AudioInput& input : inputs) {
    if (input.is_default) {
      fallback = &input;
      break;
    }
  }
  if (mic_device.empty()) {
    choice.device = *fallback;
    choice.use_default = true;
    return choice;
  }
  for (const AudioInput& input : inputs) {
    if (input.id == mic_device) {
      choice.device = input;
      return choice;
    }
  }
  choice.device = *fallback;
  choice.use_default = true;
  choice.issue =
      fmt::format("{} is not connected; recording with {}.",
                  mic_device_name.empty() ? std::string("The chosen microphone") : mic_device_name,
                  fallback->name);
  return choice;
}

std::expected<void, std::string> start_recording_core(shell::AppHandle app, RecordRequest request,
                                                      std::optional<Bar> bar) {
  RecordState& state = app->state<RecordState>();
  std::uint64_t ticket = 0;
  bool waits = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.pending.empty()) {
      if (state.active) return std::unexpected(std::string("already recording"));
    } else if (PendingStart& newest = state.pending.back();
               !newest.cancel && !newest.stop_when_started) {
      // The second press of a toggle that came before the first one's recording ran.
      newest.stop_when_started = true;
      util::debug_line("a start while a start is under way: the recording stops once it runs");
      return {};
    }
    // Else the newest start has its stop already: this start is one of its own.
    ticket = state.next_ticket++;
    waits = !state.pending.empty();
    state.pending.push_back(PendingStart{ticket});
    state.starting = true;
  }
  TurnGuard guard{state, ticket};
  if (waits) {
    util::debug_line("a start after a stop of the start under way: it runs once that one ended");
    std::unique_lock lock(state.mutex);
    state.turn.wait(lock, [&] { return state.pending.front().ticket == ticket; });
    if (state.active) return std::unexpected(std::string("already recording"));
  }
  if (cancelled(state, ticket)) {
    give_up(*app, "before it started");
    return {};
  }

  auto result = start_claimed(app, ticket, std::move(request), bar);
  if (!result) hide_recording_bar(*app);
  // The toggle was pressed again meanwhile: this start stops its own recording, if it still runs,
  // before the next start gets its turn.
  std::optional<TakenRecording> own;
  {
    std::lock_guard lock(state.mutex);
    const bool stop = std::any_of(state.pending.begin(), state.pending.end(), [&](const auto& p) {
      return p.ticket == ticket && p.stop_when_started;
    });
    if (stop && state.active && state.active->start_ticket == ticket) {
      if (auto took = take_active_locked(state)) own.emplace(std::move(*took));
    }
  }
  if (own) {
    if (auto finished = finish_taken_recording(*app, std::move(*own), FinishMode::kStop);
        !finished) {
      report_finish_failure(*app, finished.error());
    }
  }
  return result;
}

void record_region_worker(shell::AppHandle app, std::optional<Bar> bar, RecordRequest request) {
  if (auto started = start_recording_core(app, std::move(request), bar); !started) {
    report_start_failure(*app, started.error());
  }
}

void record_fullscreen_worker(shell::AppHandle app) {
  const RecordLinks& links = record_links(*app);
  if (!links.list_monitors) {
    report_start_failure(*app, "no monitors found");
    return;
  }
  auto monitors = links.list_monitors(*app);
  if (!monitors) {
    report_start_failure(*app, monitors.error());
    return;
  }
  if (monitors->empty()) {
    report_start_failure(*app, "no monitors found");
    return;
  }
  const util::MonitorInfo* chosen = &monitors->front();
  for (const auto& monitor : *monitors) {
    if (monitor.primary) {
      chosen = &monitor;
      break;
    }
  }
  RecordRequest request{*chosen, 0, 0, static_cast<double>(chosen->width),
                        static_cast<double>(chosen->height)};
  if (auto started = start_recording_core(app, std::move(request), std::nullopt); !started) {
    report_start_failure(*app, started.error());
  }
}

std::expected<void, std::string> build_recorder_window(shell::App& app, double x, double y,
                                                       double width, double height) {
  shell::WindowConfig config;
  config.label = std::string(kRecorderLabel);
  config.page = "index.html";
  config.title = "Recording";
  config.x = x;
  config.y = y;
  config.width = width;
  config.height = height;
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.visible = false;
  config.transparent = true;
  config.card_margin = kBarMargin;  // the bar's corners: .toolbar.floating in styles.css
  config.card_radius = 8;
  config.decorations = false;
  config.always_on_top = true;
  config.focus = false;
  config.visible_on_all_workspaces = true;
  config.skip_taskbar = true;
  // A recording starts from a capture session, and the bar must show at once then: its page lives
  // and is renewed with the overlays' pages.
  config.process = shell::PageProcess::kCapture;
  if (auto made = app.create_window(config); !made) {
    return std::unexpected(fmt::format("cannot create the recording bar: {}", made.error()));
  }
  return {};
}

void hide_recording_bar(shell::App& app) {
  if (!app.has_window(kRecorderLabel)) return;
  app.post_to_main([handle = app.shared_from_this()] {
    if (auto window = handle->get_window(kRecorderLabel)) (void)window->hide();
  });
}

std::expected<std::unique_ptr<Recorder>, std::string> start_recorder(
    shell::AppHandle app, const RecordRequest& request, const std::filesystem::path& path,
    MicChoice& mic) {
  const settings::Settings settings = settings::settings_snapshot(*app);
  // A configured ffmpeg is the only recorder.
  if (!settings.ffmpeg_path.empty()) return start_ffmpeg_recorder(*app, request, path, mic);

  const RecordLinks& links = record_links(*app);
  std::string builtin_error = "The built-in recorder is not part of this build";
  if (links.start_builtin) {
    auto started = links.start_builtin(app, request, path, mic);
    if (started) return started;
    builtin_error = started.error();
  }
  util::write_diagnostic("[record] ", fmt::format("built-in recorder: {}", builtin_error));
  if (!find_ffmpeg(*app)) {
    return std::unexpected(
        fmt::format("{}. Installing ffmpeg (Settings → Recording) gives an alternative recorder.",
                    builtin_error));
  }
  return start_ffmpeg_recorder(*app, request, path, mic);
}

}  // namespace brimlow::record
