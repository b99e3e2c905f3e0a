// Starting and stopping a built-in recording, and the microphone list.

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "builtin_recorder/builtin_recorder.hpp"
#include "builtin_recorder/recorder.hpp"
#include "platform/audio/audio.hpp"
#include "platform/screen_recording/screen_recording.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::builtin_recorder {

namespace {

// How long a start that could not begin the capture waits for the recorder to wind down.
constexpr auto kAbandonWait = std::chrono::seconds(5);
// Below this many grabs a second the user is told that the recording fell behind.
constexpr double kBehindFps = 27.0;
constexpr std::uint64_t kJudgedTicks = 30;

}  // namespace

std::optional<double> fell_behind(const RecorderCounts& counts) {
  if (counts.ticks < kJudgedTicks) return std::nullopt;
  const double kept = static_cast<double>(counts.fresh) * 30.0 / static_cast<double>(counts.ticks);
  if (kept >= kBehindFps) return std::nullopt;
  return kept;
}

std::expected<void, std::string> builtin_recorder_available(const Environment& environment) {
  if (auto checked = platform::check_recording_display(environment.display_name); !checked) {
    return std::unexpected(
        fmt::format("The built-in recorder needs an X11 display: {}", checked.error()));
  }
  return {};
}

std::expected<BuiltInHandle, std::string> start_builtin_recorder(
    const Environment& environment, const util::RecordRequest& request,
    const std::filesystem::path& output, util::MicChoice& mic,
    std::function<void(const std::string&)> on_failure) {
  auto area = physical_area(request);
  if (!area) return std::unexpected(area.error());

  if (!environment.monitors)
    return std::unexpected(std::string("cannot list monitors: no display"));
  auto monitors = environment.monitors->list_monitors();
  if (!monitors) return std::unexpected(fmt::format("cannot list monitors: {}", monitors.error()));
  auto monitor =
      std::find_if(monitors->begin(), monitors->end(),
                   [&](const platform::ScreenMonitor& m) { return m.id == request.monitor.id; });
  if (monitor == monitors->end()) {
    return std::unexpected(fmt::format("monitor {} disappeared", request.monitor.id));
  }
  // An area wholly off its monitor would record nothing but the wait for a first frame.
  const auto grab_rect = covered_rect(monitor->rect, *area);
  if (!grab_rect) {
    return std::unexpected(fmt::format(
        "cannot start screen capture: the area lies outside monitor {}", request.monitor.id));
  }

  auto frames = std::make_shared<FrameQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto detached = std::make_shared<std::atomic<bool>>(false);
  auto stop_at = std::make_shared<std::atomic<std::int64_t>>(kNoStopInstant);
  auto [ready_sender, ready] = make_channel<RecorderReady>();
  auto [result_sender, result] = make_channel<RecorderResult>();

  RecorderJob job;
  job.ready = std::move(ready_sender);
  job.result = std::move(result_sender);
  job.path = output;
  job.mic = mic_source(mic);
  job.frames = frames;
  job.stop = stop;
  job.stop_at = stop_at;
  job.detached = detached;
  job.width = area->width;
  job.height = area->height;
  job.media = system_media();
  job.on_failure = std::move(on_failure);
  // Never joined: the recorder is reached through the two channels and the stop flag only.
  auto recorder = [job = std::move(job)]() mutable { run_builtin_recorder(std::move(job)); };
  if (auto started = util::start_thread("the recorder", std::move(recorder)); !started) {
    return std::unexpected(started.error());
  }

  auto answer = ready.receive();
  if (!answer) return std::unexpected(std::string("the video encoder thread ended unexpectedly"));
  if (!*answer) return std::unexpected(answer->error());
  if (const std::optional<std::string>& issue = **answer) {
    util::write_diagnostic("[record] ", *issue);
    util::set_mic_issue(mic, *issue);
  }

  auto capture = start_capture(environment.display_name, *grab_rect, area->width, area->height,
                               frames, steady_clock());
  if (!capture) {
    // Given up: the recorder must leave the output alone, since the fallback writes it next.
    detached->store(true);
    stop->store(true);
    (void)result.receive_for(kAbandonWait);
    return std::unexpected(fmt::format("cannot start screen capture: {}", capture.error()));
  }
  util::debug_line(fmt::format("built-in recorder: {}x{} at ({}, {}) of monitor {}", area->width,
                               area->height, area->x, area->y, request.monitor.id));
  return BuiltInHandle{std::move(*capture), std::move(stop), std::move(result), std::move(stop_at)};
}

void note_builtin_stop(BuiltInHandle& handle, std::chrono::steady_clock::time_point asked) {
  if (!handle.stop_at) return;
  // The recorder's clock counts the steady clock's nanoseconds.
  const std::int64_t at = std::chrono::duration_cast<Nanoseconds>(asked.time_since_epoch()).count();
  std::int64_t earlier = kNoStopInstant;
  // The first instant holds: a second stop does not move it later.
  while (at < earlier && !handle.stop_at->compare_exchange_weak(earlier, at)) {
  }
}

BuiltinStop stop_builtin_recorder(BuiltInHandle& handle, std::chrono::milliseconds result_timeout) {
  BuiltinStop outcome;
  // The recorder starts finishing the file while the capture thread halts: the stop waits for
  // the longer of the two, not for both.
  if (handle.stop) handle.stop->store(true);
  if (handle.capture) {
    if (auto halted = handle.capture->halt_and_join(); !halted) {
      outcome.problem = fmt::format("screen capture ended with an error: {}", halted.error());
    }
  }
  auto result = handle.result.receive_for(result_timeout);
  if (!result) {
    outcome.problem = "the video encoder did not finish in time and may still be writing the file";
    outcome.failed = true;
    outcome.still_writing = true;
  } else if (!*result) {
    outcome.problem = result->error();
    outcome.failed = true;
  } else if ((*result)->frames == 0) {
    outcome.problem = "no frames were captured";
  } else {
    const RecorderCounts& counts = **result;
    outcome.frames = counts.frames;
    outcome.kept_fps = counts.ticks > 0 ? static_cast<double>(counts.fresh) * 30.0 /
                                              static_cast<double>(counts.ticks)
                                        : 0.0;
    if (const auto kept = fell_behind(counts)) {
      outcome.behind = fmt::format("kept {:.1f} fps of 30 (the computer was too busy)", *kept);
    }
    util::debug_line(fmt::format("encoded {} frames, {} of them grabs, in {} ticks", counts.frames,
                                 counts.fresh, counts.ticks));
  }
  handle.capture.reset();
  handle.stop.reset();
  handle.result = {};
  return outcome;
}

std::vector<util::AudioInput> list_audio_inputs() {
  auto sources = platform::list_microphones();
  if (!sources) {
    util::write_diagnostic("[audio] ", sources.error());
    return {};
  }
  std::vector<util::AudioInput> inputs;
  inputs.reserve(sources->size());
  for (auto& source : *sources) {
    std::string name = source.description.empty() ? source.name : source.description;
    inputs.push_back({std::move(source.name), std::move(name), source.is_default});
  }
  return inputs;
}

}  // namespace brimlow::builtin_recorder
