#pragma once
// The parts of the built-in recorder: the frame slot shared by the capture thread and the
// recorder thread, the recorder thread's job, and the pure rules the start uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// A picture of the recorded area, the instant it was grabbed, and its tick: the capture grabs on
// a 30 per second timeline from its start, and a tick it could not grab in time is left out.
struct CapturedFrame {
  std::shared_ptr<const platform::Yuv420Frame> picture;
  Nanoseconds grabbed_at{0};
  std::uint64_t tick = 0;
  // When the grab returned: the picture shows no later instant.
  Nanoseconds grabbed_by{0};
};

// Captured pictures the queue holds (about 270 ms) before the oldest is dropped: the recorder
// thread or the encoder is that far behind.
inline constexpr std::size_t kMaxCapturedFrames = 8;

// The captured pictures on their way from the capture thread to the recorder thread, oldest
// first; the lock is held just to move one in or out.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = kMaxCapturedFrames) : capacity_(capacity) {}
  // A full queue drops its oldest picture to make room.
  void put(CapturedFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    trim();
  }
  std::optional<CapturedFrame> take() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    CapturedFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  // Back in front, as the oldest: the encoder had no room for it yet.
  void put_back(CapturedFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_front(std::move(frame));
    trim();
  }
  // Pictures dropped because the queue was full.
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void trim() {
    while (frames_.size() > capacity_) {
      frames_.pop_front();
      ++dropped_;
    }
  }

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<CapturedFrame> frames_;
  std::uint64_t dropped_ = 0;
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
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<std::atomic<bool>> stop;
  // The instant (on `media.clock`, in nanoseconds) the user asked to stop, before the stop flag
  // is set: pictures grabbed after it are left out. Unset: the maximum.
  std::shared_ptr<std::atomic<std::int64_t>> stop_at;
  // Set when the start gave this recorder up (its capture never started): it must not touch
  // the output file, which another recorder may be writing by then.
  std::shared_ptr<std::atomic<bool>> detached;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Media media;
  // Called on the recorder thread when an error ends the recording before the stop (a full
  // disk, a removed folder), after the result was sent.
  std::function<void(const std::string&)> on_failure;
  // Frames the encoder queue holds before pictures wait in `frames`; tests lift it to see every
  // picture.
  std::size_t max_queued_frames = kMaxQueuedFrames;
};

// The recorder thread's body: handshake, each captured picture to the encoder at its tick with
// the sound up to it, finishing.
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
// put in `frames`.
std::expected<std::unique_ptr<CaptureControl>, std::string> start_capture(
    const std::optional<std::string>& display_name, const util::PhysicalRect& grab_rect,
    std::uint32_t width, std::uint32_t height, std::shared_ptr<FrameQueue> frames, Clock& clock);

}  // namespace brimlow::builtin_recorder
