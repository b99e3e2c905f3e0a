// The capture thread: grabs the recorded rectangle on a 30 per second timeline of its own (the
// first grab at once, so picture and sound start together), whatever the encoder is doing;
// converts each grab to the encoder's I420 right here, and queues it with its tick for the
// recorder thread. Pictures come from a small pool: a fresh 4K picture costs more in page faults
// than its conversion.

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "builtin_recorder/recorder.hpp"
#include "platform/screen_recording/screen_recording.hpp"
#include "util/thread.hpp"

namespace brimlow::builtin_recorder {

namespace {

constexpr std::int64_t kMaxSleepNs = 20'000'000;
// Pictures kept for reuse: the recorder's held one, a few queued and the one being filled are
// the most alive at once in steady state.
constexpr std::size_t kPoolLimit = 10;

class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  FramePool(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  std::shared_ptr<platform::Yuv420Frame> acquire() {
    std::unique_ptr<platform::Yuv420Frame> frame;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        frame = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!frame) {
      frame = std::make_unique<platform::Yuv420Frame>(platform::Yuv420Frame::make(width_, height_));
    }
    std::weak_ptr<FramePool> pool = weak_from_this();
    return std::shared_ptr<platform::Yuv420Frame>(frame.release(),
                                                  [pool](platform::Yuv420Frame* f) {
                                                    std::unique_ptr<platform::Yuv420Frame> owned(f);
                                                    if (auto p = pool.lock())
                                                      p->give_back(std::move(owned));
                                                  });
  }

 private:
  void give_back(std::unique_ptr<platform::Yuv420Frame> frame) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kPoolLimit) free_.push_back(std::move(frame));
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::Yuv420Frame>> free_;
};

class CaptureThread final : public CaptureControl {
 public:
  CaptureThread(std::unique_ptr<platform::RecordingGrabber> grabber,
                std::unique_ptr<platform::FrameConverter> converter, std::uint32_t width,
                std::uint32_t height, std::shared_ptr<FrameQueue> frames, Clock& clock)
      : grabber_(std::move(grabber)),
        converter_(std::move(converter)),
        pool_(std::make_shared<FramePool>(width, height)),
        frames_(std::move(frames)),
        clock_(clock) {
    thread_ = std::thread(util::catching("screen capture", [this] { run(); },
                                         [this](const std::string& failure) { error_ = failure; }));
  }
  ~CaptureThread() override { (void)halt_and_join(); }

  std::expected<void, std::string> halt_and_join() override {
    halt_ = true;
    if (thread_.joinable()) thread_.join();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void run() {
    const std::int64_t start = clock_.now().count();
    const auto tick_at = [&](std::int64_t time) {
      return static_cast<std::uint64_t>(std::max<std::int64_t>(0, time - start) / kFramePeriodNs);
    };
    std::uint64_t k = 0;
    // The first grab is made even when a halt came at once: a recording stopped right after its
    // start still has its first picture.
    for (bool first = true; first || !halt_.load(); first = false) {
      const std::int64_t due = start + static_cast<std::int64_t>(k) * kFramePeriodNs;
      for (std::int64_t now = clock_.now().count(); now < due && !halt_.load();
           now = clock_.now().count()) {
        clock_.sleep_for(Nanoseconds(std::min(due - now, kMaxSleepNs)));
      }
      if (!first && halt_.load()) break;
      const Nanoseconds grabbed_at = clock_.now();
      auto grab = grabber_->grab();
      const Nanoseconds grabbed_by = clock_.now();
      if (!grab) {
        // The recorder keeps repeating the last picture; the text comes back at the stop.
        error_ = grab.error();
        return;
      }
      auto picture = pool_->acquire();
      if (auto converted = converter_->convert(grab->bgrx, grab->stride, *picture); !converted) {
        error_ = converted.error();
        return;
      }
      // A grab belongs to the tick it was made in, even when this thread woke late.
      const std::uint64_t tick = std::max(k, tick_at(grabbed_at.count()));
      frames_->put(CapturedFrame{std::move(picture), grabbed_at, tick, grabbed_by});
      // The next tick, or at once the one under way when this grab took longer than a period:
      // the ticks in between stay gaps, never made up with a burst of grabs.
      k = std::max(tick + 1, tick_at(clock_.now().count()));
    }
  }

  std::unique_ptr<platform::RecordingGrabber> grabber_;
  std::unique_ptr<platform::FrameConverter> converter_;
  std::shared_ptr<FramePool> pool_;
  std::shared_ptr<FrameQueue> frames_;
  Clock& clock_;
  std::atomic<bool> halt_{false};
  std::optional<std::string> error_;  // written by the thread, read after the join
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<CaptureControl>, std::string> start_capture(
    const std::optional<std::string>& display_name, const util::PhysicalRect& grab_rect,
    std::uint32_t width, std::uint32_t height, std::shared_ptr<FrameQueue> frames, Clock& clock) {
  auto grabber = platform::make_recording_grabber(display_name, grab_rect);
  if (!grabber) return std::unexpected(grabber.error());
  auto converter = platform::make_frame_converter(grab_rect.width, grab_rect.height);
  if (!converter) return std::unexpected(converter.error());
  return std::make_unique<CaptureThread>(std::move(*grabber), std::move(*converter), width, height,
                                         std::move(frames), clock);
}

}  // namespace brimlow::builtin_recorder
