// The recorder thread: a steady 30 frames per second timeline built from whatever frame the
// capture left last, the microphone's sound with silence where it fell behind, and the stop
// protocol.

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

namespace brimlow::builtin_recorder {

namespace {

constexpr std::uint64_t kMinBitRate = 2'000'000;
constexpr std::uint64_t kMaxBitRate = 25'000'000;
constexpr std::int64_t kMaxSleepNs = 20'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;
// While waiting for the first frame the recorder looks this often.
constexpr Nanoseconds kFirstFramePoll = std::chrono::milliseconds(2);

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

class Recording {
 public:
  Recording(RecorderJob& job, Mp4Encoder& encoder, std::unique_ptr<platform::Microphone> mic)
      : job_(job), clock_(*job.media.clock), encoder_(encoder), mic_(std::move(mic)) {}

  // Waits for the first frame, whose grab is the time origin of both tracks. False when stopped.
  bool wait_for_first_frame() {
    while (!job_.stop->load()) {
      if (auto frame = job_.latest_frame->take()) {
        held_ = std::move(frame->picture);
        start_ = frame->grabbed_at;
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
    for (;;) {
      const std::int64_t due =
          start_.count() +
          std::min<std::int64_t>(n_, std::numeric_limits<std::uint32_t>::max()) * kFramePeriodNs;
      // Wait for the due time in slices, so a stop is seen within 20 ms.
      for (std::int64_t now = clock_.now().count(); now < due; now = clock_.now().count()) {
        clock_.sleep_for(Nanoseconds(std::min(due - now, kMaxSleepNs)));
        if (job_.stop->load()) return {};
      }
      const std::int64_t now = clock_.now().count();
      if (now - due > kSecondNs) {
        // Far behind: jump to the present instead of making up every tick.
        const auto present = static_cast<std::uint64_t>((now - start_.count()) / kFramePeriodNs);
        skipped_ += present - n_;
        n_ = present;
      }
      if (auto frame = job_.latest_frame->take()) held_ = std::move(frame->picture);
      if (held_) {
        const std::uint64_t timestamp = n_ * static_cast<std::uint64_t>(kFramePeriodNs) / 100;
        auto pushed = encoder_.push_video_frame(held_, timestamp);
        if (!pushed) return {pushed.error()};
        if (*pushed == Mp4Encoder::Pushed::kQueued) {
          ++frames_;
          end_ = n_ + 1;
        } else {
          ++skipped_;
        }
      }
      if (mic_) read_sound();
      if (placer_) {
        const auto placed = placer_->take_until(picture_end());
        if (auto pushed = push_sound(placed); !pushed) return {pushed.error()};
      }
      ++n_;
      if (job_.stop->load()) return {};
    }
  }

  // The sound up to the end of the last picture, cut or filled to that length.
  std::expected<void, std::string> finish_sound() {
    if (!placer_ || frames_ == 0) return {};
    return push_sound(placer_->finish(picture_end()));
  }

  std::uint64_t frames() const { return frames_; }
  // Ticks that got no picture in the file: the encoder's queue was full, or the recorder was
  // more than a second behind. The file shows the previous picture for them.
  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t ticks() const { return n_; }
  const std::optional<SoundPlacer>& placer() const { return placer_; }
  void release() {
    held_.reset();
    mic_.reset();
  }

 private:
  Nanoseconds picture_end() const {
    return start_ + Nanoseconds(static_cast<std::int64_t>(end_) * kFramePeriodNs);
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
  std::shared_ptr<const platform::Yuv420Frame> held_;
  std::optional<SoundPlacer> placer_;
  Nanoseconds start_{0};
  std::uint64_t n_ = 0;
  std::uint64_t end_ = 0;  // the tick after the last picture in the file
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_ = 0;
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

void run_builtin_recorder(RecorderJob job) {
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
  if (recording.skipped() > 0) {
    util::write_diagnostic("[record] ",
                           fmt::format("recording fell behind: {} of {} frames were skipped (the "
                                       "picture before each gap is held over it)",
                                       recording.skipped(), recording.ticks()));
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
  job.result.send(RecorderResult(recording.frames()));
}

}  // namespace brimlow::builtin_recorder
