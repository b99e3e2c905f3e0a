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
#include "util/diagnostics.hpp"

namespace brimlow::builtin_recorder {

namespace {

constexpr std::uint64_t kMinBitRate = 2'000'000;
constexpr std::uint64_t kMaxBitRate = 25'000'000;
constexpr std::int64_t kMaxSleepNs = 20'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::uint64_t kPcmBytesPerSecond = 192'000;
constexpr std::uint64_t kAudioSlackBytes = 38'400;  // 200 ms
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
        if (mic_) keep_sound_since_start();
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
        n_ = static_cast<std::uint64_t>((now - start_.count()) / kFramePeriodNs);
      }
      if (auto frame = job_.latest_frame->take()) held_ = std::move(frame->picture);
      if (held_) {
        const std::uint64_t timestamp = n_ * static_cast<std::uint64_t>(kFramePeriodNs) / 100;
        auto pushed = encoder_.push_video_frame(held_, timestamp);
        if (!pushed) return {pushed.error()};
        if (*pushed == Mp4Encoder::Pushed::kQueued) {
          ++frames_;
        } else if (!reported_behind_) {
          reported_behind_ = true;
          util::write_diagnostic(
              "[record] ", "the video encoder falls behind; frames are repeated to keep time");
        }
      }
      if (mic_) {
        if (auto sound = take_sound(); !sound) return {sound.error()};
      }
      ++n_;
      if (job_.stop->load()) return {};
    }
  }

  std::uint64_t frames() const { return frames_; }
  void release() {
    held_.reset();
    mic_.reset();
  }

 private:
  // Of the sound captured so far, only what came after the first frame's grab belongs to the
  // recording: keep that much of the newest sound, drop the rest.
  void keep_sound_since_start() {
    auto drained = mic_->drain();
    const auto since =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, (clock_.now() - start_).count()));
    if (!drained) return;  // the next drain reports it
    const std::size_t wanted = static_cast<std::size_t>(bytes_for(since)) / 4 * 4;
    const std::size_t keep = std::min(wanted, drained->size() / 4 * 4);
    first_sound_.assign(drained->end() - static_cast<std::ptrdiff_t>(keep), drained->end());
    util::debug_line(fmt::format(
        "built-in recorder: sound read {:.1f} ms after the first frame's grab; {} ms of it kept",
        static_cast<double>(since) / 1e6, keep / 192));
  }

  static std::uint64_t bytes_for(std::uint64_t ns) {
    // ns * 192,000 / 10^9 without overflow for any realistic length.
    return ns / kSecondNs * kPcmBytesPerSecond + ns % kSecondNs * kPcmBytesPerSecond / kSecondNs;
  }

  std::expected<void, std::string> take_sound() {
    if (!first_sound_.empty()) {
      if (auto pushed = encoder_.push_audio(first_sound_); !pushed) return pushed;
      audio_bytes_ += first_sound_.size();
      first_sound_.clear();
    }
    auto drained = mic_->drain();
    if (!drained) {
      util::write_diagnostic(
          "[record] ",
          fmt::format("microphone: {}; the rest of the recording has no sound", drained.error()));
      mic_.reset();
      return {};
    }
    const std::uint64_t got = drained->size();
    const auto elapsed =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, (clock_.now() - start_).count()));
    const std::uint64_t expected = bytes_for(elapsed);
    if (audio_bytes_ + got + kAudioSlackBytes < expected) {
      const std::uint64_t gap = (expected - audio_bytes_ - got) / 4 * 4;
      if (gap > 0) {
        silence_.assign(gap, 0);
        if (auto pushed = encoder_.push_audio(silence_); !pushed) return pushed;
        audio_bytes_ += gap;
      }
    }
    if (got > 0) {
      if (auto pushed = encoder_.push_audio(*drained); !pushed) return pushed;
      audio_bytes_ += got;
    }
    return {};
  }

  RecorderJob& job_;
  Clock& clock_;
  Mp4Encoder& encoder_;
  std::unique_ptr<platform::Microphone> mic_;
  std::shared_ptr<const platform::Yuv420Frame> held_;
  Nanoseconds start_{0};
  std::uint64_t n_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t audio_bytes_ = 0;
  std::vector<std::uint8_t> silence_;
  std::vector<std::uint8_t> first_sound_;
  bool reported_behind_ = false;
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
  recording.release();

  if (end.error) {
    encoder.close();
    job.result.send(std::unexpected(*end.error));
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
