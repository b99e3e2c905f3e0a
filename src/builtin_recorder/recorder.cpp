// The recorder thread: each captured picture to the encoder at its own tick of the 30 frames per
// second timeline (a tick without one shows the picture before), the microphone's sound with
// silence where it fell behind, and the stop protocol.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "builtin_recorder/encoder.hpp"
#include "builtin_recorder/recorder.hpp"
#include "builtin_recorder/sound_placement.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::builtin_recorder {

namespace {

constexpr std::uint64_t kMinBitRate = 2'000'000;
constexpr std::uint64_t kMaxBitRate = 25'000'000;
constexpr std::int64_t kMaxSleepNs = 20'000'000;
// While waiting for the first frame the recorder looks this often.
constexpr Nanoseconds kFirstFramePoll = std::chrono::milliseconds(2);
// How long a stop waits for a first frame that has not come yet.
constexpr Nanoseconds kStopFirstFrameWait = std::chrono::seconds(1);

class SteadyClock final : public Clock {
 public:
  Nanoseconds now() override {
    return std::chrono::duration_cast<Nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep_for(Nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::uint32_t scaled_u32(double value, double scale) {
  const double scaled = std::round(value * scale);  // half away from zero
  if (std::isnan(scaled) || scaled <= 0) return 0;
  if (scaled >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

// What the loop leaves with.
struct LoopEnd {
  std::optional<std::string> error;
};

// A second without a new picture (a capture that stalled or failed): the last picture is
// repeated, so the file and its sound go on.
constexpr std::uint64_t kRepeatAfterTicks = 30;

class Recording {
 public:
  Recording(RecorderJob& job, Mp4Encoder& encoder, std::unique_ptr<platform::Microphone> mic)
      : job_(job), clock_(*job.media.clock), encoder_(encoder), mic_(std::move(mic)) {}

  // Waits for the first picture, whose grab is the time origin of both tracks. The capture grabs
  // it at once, so a stop right after the start still waits a moment for it: a quick toggle
  // leaves a short recording, not a failed one. False when stopped without one.
  bool wait_for_first_frame() {
    std::optional<Nanoseconds> stopped_at;
    for (;;) {
      if (job_.stop->load() && !stopped_at) stopped_at = clock_.now();
      if (stopped_at && clock_.now() - *stopped_at >= kStopFirstFrameWait) break;
      if (auto frame = job_.frames->take()) {
        start_ = frame->grabbed_at;
        first_tick_ = frame->tick;
        job_.frames->put_back(std::move(*frame));
        if (mic_) {
          // What the microphone holds from before the first grab is cut by the placement.
          placer_.emplace(start_);
          read_sound();
        }
        return true;
      }
      clock_.sleep_for(kFirstFramePoll);
    }
    return false;
  }

  LoopEnd run() {
    for (std::uint64_t n = 0;; ++n) {
      if (auto moved = move_pictures(); !moved) return {moved.error()};
      if (auto repeated = repeat_when_stalled(); !repeated) return {repeated.error()};
      if (mic_) read_sound();
      if (placer_) {
        const auto placed = placer_->take_until(picture_end());
        if (auto pushed = push_sound(placed); !pushed) return {pushed.error()};
      }
      if (job_.stop->load()) return finish_pictures();
      // The next tick's time, or the present one's when this thread fell behind.
      n = std::max(n, present_tick());
      const std::int64_t due =
          start_.count() + static_cast<std::int64_t>(std::min<std::uint64_t>(
                               n + 1, std::numeric_limits<std::uint32_t>::max())) *
                               kFramePeriodNs;
      // Wait in slices, so a stop is seen within 20 ms.
      for (std::int64_t now = clock_.now().count(); now < due && !job_.stop->load();
           now = clock_.now().count()) {
        clock_.sleep_for(Nanoseconds(std::min(due - now, kMaxSleepNs)));
      }
    }
  }

  // The sound up to the end of the last picture, cut or filled to that length.
  std::expected<void, std::string> finish_sound() {
    if (!placer_ || frames_ == 0) return {};
    return push_sound(placer_->finish(picture_end()));
  }

  RecorderCounts counts() const { return {frames_, fresh_, next_tick_}; }
  // Pictures dropped because the encoder (or this thread) was too far behind.
  std::uint64_t dropped() const { return job_.frames->dropped() + late_; }
  const std::optional<SoundPlacer>& placer() const { return placer_; }
  void release() {
    held_.reset();
    mic_.reset();
  }

 private:
  std::uint64_t present_tick() const {
    const std::int64_t since = clock_.now().count() - start_.count();
    return since > 0 ? static_cast<std::uint64_t>(since / kFramePeriodNs) : 0;
  }

  Nanoseconds picture_end() const {
    return start_ + Nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    next_tick_, std::numeric_limits<std::uint32_t>::max())) *
                                kFramePeriodNs);
  }

  enum class Pushed { kInFile, kNoRoom };
  std::expected<Pushed, std::string> push_picture(
      std::shared_ptr<const platform::Yuv420Frame> picture, std::uint64_t tick) {
    const std::uint64_t timestamp = tick * static_cast<std::uint64_t>(kFramePeriodNs) / 100;
    auto pushed = encoder_.push_video_frame(std::move(picture), timestamp);
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed == Mp4Encoder::Pushed::kQueueFull) return Pushed::kNoRoom;
    ++frames_;
    next_tick_ = tick + 1;
    return Pushed::kInFile;
  }

  // Every captured picture waiting, at its tick, while the encoder has room; the others wait in
  // the queue for the next turn.
  std::expected<void, std::string> move_pictures() {
    while (auto frame = job_.frames->take()) {
      const std::uint64_t tick = frame->tick - std::min(frame->tick, first_tick_);
      // What the screen showed after the user asked to stop is not part of the recording; the
      // first picture is kept whatever its time, so a quick toggle still leaves one.
      if (frames_ > 0 && job_.stop_at && frame->grabbed_by.count() > job_.stop_at->load()) {
        ++after_stop_;
        continue;
      }
      held_ = frame->picture;
      if (tick < next_tick_) {
        ++late_;  // a repeat already stands at its tick
        continue;
      }
      auto pushed = push_picture(frame->picture, tick);
      if (!pushed) return std::unexpected(pushed.error());
      if (*pushed == Pushed::kNoRoom) {
        job_.frames->put_back(std::move(*frame));
        break;
      }
      ++fresh_;
    }
    return {};
  }

  std::expected<void, std::string> repeat_when_stalled() {
    const std::uint64_t present = present_tick();
    if (!held_ || present < next_tick_ + kRepeatAfterTicks) return {};
    if (auto pushed = push_picture(held_, present); !pushed) return std::unexpected(pushed.error());
    return {};
  }

  // At the stop: the pictures still queued, then the last one held up to the present, so the
  // video lasts as long as the recording did.
  LoopEnd finish_pictures() {
    if (auto moved = move_pictures(); !moved) return {moved.error()};
    // The last picture lasts until the stop's instant, not until this thread saw the flag.
    std::uint64_t present = present_tick();
    if (job_.stop_at) {
      const std::int64_t since = job_.stop_at->load() - start_.count();
      if (since >= 0)
        present = std::min(
            present, static_cast<std::uint64_t>((since + kFramePeriodNs - 1) / kFramePeriodNs));
    }
    if (held_ && frames_ > 0 && present > next_tick_) {
      if (auto pushed = push_picture(held_, present - 1); !pushed) return {pushed.error()};
    }
    return {};
  }

  // Drains the microphone into the placement, stamped with the time its newest frame was
  // captured. A microphone that stops costs the rest of the sound, not the recording.
  void read_sound() {
    auto drained = mic_->drain();
    if (!drained) {
      util::write_diagnostic(
          "[record] ",
          fmt::format("microphone: {}; the rest of the recording has no sound", drained.error()));
      mic_.reset();
      return;
    }
    placer_->add(*drained, clock_.now() - mic_->latency());
  }

  std::expected<void, std::string> push_sound(const std::vector<std::uint8_t>& pcm) {
    if (pcm.empty()) return {};
    return encoder_.push_audio(pcm);
  }

  RecorderJob& job_;
  Clock& clock_;
  Mp4Encoder& encoder_;
  std::unique_ptr<platform::Microphone> mic_;
  std::shared_ptr<const platform::Yuv420Frame> held_;  // the newest picture captured
  std::optional<SoundPlacer> placer_;
  Nanoseconds start_{0};
  std::uint64_t first_tick_ = 0;
  std::uint64_t next_tick_ = 0;  // the tick after the last picture in the file
  std::uint64_t frames_ = 0;
  std::uint64_t fresh_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t after_stop_ = 0;  // pictures grabbed after the stop's instant, left out
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

MicSource mic_source(const util::MicChoice& choice) {
  if (!choice.device) return {};
  if (choice.use_default) return {MicSource::Kind::kSystemDefault, {}};
  return {MicSource::Kind::kDevice, choice.device->id};
}

Media system_media() {
  Media media;
  media.open_microphone = [](const MicSource& source) {
    return platform::open_microphone(source.kind == MicSource::Kind::kDevice
                                         ? std::optional<std::string>(source.id)
                                         : std::nullopt);
  };
  media.make_writer = [](const platform::Mp4Settings& settings) {
    return platform::make_mp4_writer(settings);
  };
  media.clock = &steady_clock();
  return media;
}

std::uint64_t video_bit_rate(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kMaxBitRate) return kMaxBitRate;  // and no overflow below
  return std::clamp(pixels * 30 / 10, kMinBitRate, kMaxBitRate);
}

std::expected<util::PixelRect, std::string> physical_area(const util::RecordRequest& request) {
  const double scale = static_cast<double>(request.monitor.scale);
  util::PixelRect area;
  area.width = scaled_u32(request.width, scale);
  area.height = scaled_u32(request.height, scale);
  if (area.width < 2 || area.height < 2) {
    return std::unexpected(std::string("the area to record is too small"));
  }
  area.width &= ~1u;
  area.height &= ~1u;
  area.x = scaled_u32(request.x, scale);
  area.y = scaled_u32(request.y, scale);
  return area;
}

std::optional<util::PhysicalRect> covered_rect(const util::PhysicalRect& monitor,
                                               const util::PixelRect& area) {
  if (area.x >= monitor.width || area.y >= monitor.height) return std::nullopt;
  const std::uint32_t width = std::min(area.width, monitor.width - area.x);
  const std::uint32_t height = std::min(area.height, monitor.height - area.y);
  if (width == 0 || height == 0) return std::nullopt;
  return util::PhysicalRect{static_cast<std::int32_t>(std::int64_t{monitor.x} + area.x),
                            static_cast<std::int32_t>(std::int64_t{monitor.y} + area.y), width,
                            height};
}

namespace {

void record(RecorderJob& job) {
  // The microphone first: a microphone that cannot be opened only costs the sound.
  std::unique_ptr<platform::Microphone> mic;
  std::optional<std::string> issue;
  if (job.mic.kind != MicSource::Kind::kOff) {
    auto opened = job.media.open_microphone(job.mic);
    if (opened) {
      mic = std::move(*opened);
    } else {
      issue = fmt::format("{}; recording without sound.", opened.error());
    }
  }

  platform::Mp4Settings settings;
  settings.width = job.width;
  settings.height = job.height;
  settings.video_bit_rate = video_bit_rate(job.width, job.height);
  settings.audio = mic != nullptr;
  settings.path = job.path;
  auto started =
      Mp4Encoder::start(settings, job.media.make_writer, job.detached, job.max_queued_frames);
  if (!started) {
    job.ready.send(
        std::unexpected(fmt::format("cannot start the video encoder: {}", started.error())));
    return;  // the result channel closes without a message
  }
  Mp4Encoder& encoder = **started;
  job.ready.send(RecorderReady(std::move(issue)));

  Recording recording(job, encoder, std::move(mic));
  LoopEnd end;
  if (recording.wait_for_first_frame()) end = recording.run();
  if (!end.error) {
    if (auto sound = recording.finish_sound(); !sound) end.error = sound.error();
  }
  recording.release();
  const RecorderCounts counts = recording.counts();
  if (fell_behind(counts)) {
    util::write_diagnostic(
        "[record] ",
        fmt::format("recording fell behind: {} of {} frames are grabs of the screen ({} dropped "
                    "because the encoder was behind, {} not grabbed in time); the picture before "
                    "each gap is held over it",
                    counts.fresh, counts.ticks, recording.dropped(),
                    counts.ticks - counts.fresh -
                        std::min(counts.ticks - counts.fresh, recording.dropped())));
  }
  if (const auto& placer = recording.placer(); placer && util::debug_enabled()) {
    util::debug_line(fmt::format(
        "built-in recorder: sound offset {:.1f} ms at the end; {:.0f} ms of silence inserted, "
        "{:.0f} ms of sound dropped",
        static_cast<double>(placer->last_offset().count()) / 1e6,
        static_cast<double>(placer->silence_frames()) * 1000.0 / kSoundRate,
        static_cast<double>(placer->dropped_frames()) * 1000.0 / kSoundRate));
  }

  if (end.error) {
    encoder.close();
    job.result.send(std::unexpected(*end.error));
    // The recording ends now, not at the user's stop: whoever started it hears of it at once.
    if (job.on_failure) job.on_failure(*end.error);
    return;
  }
  auto finished = encoder.finish();
  if (encoder.dropped_audio_bytes() > 0) {
    util::write_diagnostic("[record] ",
                           fmt::format("the encoder stalled; {} bytes of sound were dropped",
                                       encoder.dropped_audio_bytes()));
  }
  if (!finished) {
    job.result.send(std::unexpected(finished.error()));
    return;
  }
  job.result.send(RecorderResult(counts));
}

}  // namespace

void run_builtin_recorder(RecorderJob job) {
  // A failure that escapes ends this recording as any other failure does, not the program. Only
  // the first message on each channel counts, so one already sent stands.
  util::catching(
      "the recorder", [&job] { record(job); },
      [&job](const std::string& failure) {
        job.ready.send(std::unexpected(failure));
        job.result.send(std::unexpected(failure));
        if (job.on_failure) job.on_failure(failure);
      })();
}

}  // namespace brimlow::builtin_recorder
