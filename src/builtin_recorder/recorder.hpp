#pragma once
// The parts of the built-in recorder: the frame slot shared by the capture thread and the
// recorder thread, the recorder thread's job, and the pure rules the start uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "builtin_recorder/builtin_recorder.hpp"
#include "builtin_recorder/channel.hpp"
#include "builtin_recorder/encoder.hpp"
#include "platform/audio/audio.hpp"
#include "platform/mp4/mp4.hpp"

namespace brimlow::builtin_recorder {

using Nanoseconds = std::chrono::nanoseconds;

// One tick of the 30 frames per second timeline.
inline constexpr std::int64_t kFramePeriodNs = 33'333'333;

// The monotonic clock the recorder paces itself by; tests run the recorder on one of their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanoseconds now() = 0;
  virtual void sleep_for(Nanoseconds duration) = 0;
};
Clock& steady_clock();

// Which microphone to record.
struct MicSource {
  enum class Kind { kOff, kSystemDefault, kDevice };
  Kind kind = Kind::kOff;
  std::string id;  // kDevice: the source name
};
MicSource mic_source(const util::MicChoice& choice);

// A picture of the recorded area and the instant it was grabbed.
struct CapturedFrame {
  std::shared_ptr<const platform::Yuv420Frame> picture;
  Nanoseconds grabbed_at{0};
};

// Holds only the newest captured frame; the lock is held just to swap it.
class LatestFrame {
 public:
  void put(CapturedFrame frame) {
    std::lock_guard lock(mutex_);
    frame_ = std::move(frame);
  }
  std::optional<CapturedFrame> take() {
    std::lock_guard lock(mutex_);
    std::optional<CapturedFrame> frame = std::move(frame_);
    frame_.reset();
    return frame;
  }

 private:
  std::mutex mutex_;
  std::optional<CapturedFrame> frame_;
};

// The outside facilities the recorder thread uses, so tests can stand in for them.
struct Media {
  std::function<std::expected<std::unique_ptr<platform::Microphone>, std::string>(const MicSource&)>
      open_microphone;
  std::function<std::expected<std::unique_ptr<platform::Mp4Writer>, std::string>(
      const platform::Mp4Settings&)>
      make_writer;
  Clock* clock = nullptr;
};
Media system_media();

// Everything the recorder thread owns.
struct RecorderJob {
  Sender<RecorderReady> ready;
  Sender<RecorderResult> result;
  std::filesystem::path path;
  MicSource mic;
  std::shared_ptr<LatestFrame> latest_frame;
  std::shared_ptr<std::atomic<bool>> stop;
  // Set when the start gave this recorder up (its capture never started): it must not touch
  // the output file, which another recorder may be writing by then.
  std::shared_ptr<std::atomic<bool>> detached;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Media media;
  // Called on the recorder thread when an error ends the recording before the stop (a full
  // disk, a removed folder), after the result was sent.
  std::function<void(const std::string&)> on_failure;
  // Frames the encoder queue holds before ticks are skipped; tests lift it to see every tick.
  std::size_t max_queued_frames = kMaxQueuedFrames;
};

// The recorder thread's body: handshake, 30 frames per second pacing with sound, finishing.
void run_builtin_recorder(RecorderJob job);

// 3 bits per pixel and second at 30 frames per second, kept to 2..25 Mb/s.
std::uint64_t video_bit_rate(std::uint32_t width, std::uint32_t height);

// The area to record in the monitor's physical pixels, relative to its top-left corner: each
// value times the monitor's scale, rounded half away from zero, clamped to 0..2^32-1 (not a
// number: 0); sizes under 2 are refused ("the area to record is too small"), then made even.
std::expected<util::PixelRect, std::string> physical_area(const util::RecordRequest& request);

// The part of the monitor the area covers, in root-window pixels; none when it covers nothing.
std::optional<util::PhysicalRect> covered_rect(const util::PhysicalRect& monitor,
                                               const util::PixelRect& area);

// Starts the capture thread: `grab_rect` grabbed about 30 times a second (the first at once),
// each grab converted into a width x height picture (black where the grab does not reach) and
// left in `latest_frame`.
std::expected<std::unique_ptr<CaptureControl>, std::string> start_capture(
    const std::optional<std::string>& display_name, const util::PhysicalRect& grab_rect,
    std::uint32_t width, std::uint32_t height, std::shared_ptr<LatestFrame> latest_frame,
    Clock& clock);

}  // namespace brimlow::builtin_recorder
