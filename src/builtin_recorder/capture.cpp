// The capture thread: grabs the recorded rectangle about 30 times a second (the first grab at
// once, so picture and sound start together), converts each grab to the encoder's I420 right
// here, and leaves it in the frame slot. Pictures come from a small pool: a fresh 4K picture
// costs more in page faults than its conversion.

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "builtin_recorder/recorder.hpp"
#include "platform/screen_recording/screen_recording.hpp"

namespace brimlow::builtin_recorder {

namespace {

constexpr std::int64_t kMaxSleepNs = 20'000'000;
// Pictures kept for reuse: the slot, the recorder's held one, the encoder's queue and the one
// being filled are the most alive at once in steady state.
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
                std::uint32_t height, std::shared_ptr<LatestFrame> latest_frame, Clock& clock)
      : grabber_(std::move(grabber)),
        converter_(std::move(converter)),
        pool_(std::make_shared<FramePool>(width, height)),
        latest_frame_(std::move(latest_frame)),
        clock_(clock) {
    thread_ = std::thread([this] { run(); });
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
    for (std::uint64_t k = 0; !halt_.load(); ++k) {
      const std::int64_t due = start + static_cast<std::int64_t>(k) * kFramePeriodNs;
      for (std::int64_t now = clock_.now().count(); now < due && !halt_.load();
           now = clock_.now().count()) {
        clock_.sleep_for(Nanoseconds(std::min(due - now, kMaxSleepNs)));
      }
      if (halt_.load()) break;
      const Nanoseconds grabbed_at = clock_.now();
      auto grab = grabber_->grab();
      if (!grab) {
        // The recorder keeps repeating the last picture; the text comes back at the stop.
        error_ = grab.error();
        return;
      }
      auto picture = pool_->acquire();
      converter_->convert(grab->bgrx, grab->stride, *picture);
      latest_frame_->put(CapturedFrame{std::move(picture), grabbed_at});
      // A slow grab must not be made up for with a burst of grabs.
      const std::int64_t now = clock_.now().count();
      if (now - due > kFramePeriodNs)
        k = static_cast<std::uint64_t>((now - start) / kFramePeriodNs);
    }
  }

  std::unique_ptr<platform::RecordingGrabber> grabber_;
  std::unique_ptr<platform::FrameConverter> converter_;
  std::shared_ptr<FramePool> pool_;
  std::shared_ptr<LatestFrame> latest_frame_;
  Clock& clock_;
  std::atomic<bool> halt_{false};
  std::optional<std::string> error_;  // written by the thread, read after the join
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<CaptureControl>, std::string> start_capture(
    const std::optional<std::string>& display_name, const util::PhysicalRect& grab_rect,
    std::uint32_t width, std::uint32_t height, std::shared_ptr<LatestFrame> latest_frame,
    Clock& clock) {
  auto grabber = platform::make_recording_grabber(display_name, grab_rect);
  if (!grabber) return std::unexpected(grabber.error());
  auto converter = platform::make_frame_converter(grab_rect.width, grab_rect.height);
  if (!converter) return std::unexpected(converter.error());
  return std::make_unique<CaptureThread>(std::move(*grabber), std::move(*converter), width, height,
                                         std::move(latest_frame), clock);
}

}  // namespace brimlow::builtin_recorder
