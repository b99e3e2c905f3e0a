#pragma once
// Stand-ins for the recorder's outside facilities: a clock that moves only when slept on, a
// microphone that hands out what the test says, and an MP4 writer that records its calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "builtin_recorder/recorder.hpp"

namespace brimlow::builtin_recorder::test {

// Time moves only when slept; `on_time` runs after every move (the test's capture and stop).
class FakeClock final : public Clock {
 public:
  Nanoseconds now() override { return Nanoseconds(now_ns); }
  void sleep_for(Nanoseconds duration) override { advance(duration.count()); }
  void advance(std::int64_t ns) {
    now_ns += ns;
    if (on_time) on_time(now_ns);
  }

  std::int64_t now_ns = 1'000'000'000;
  std::function<void(std::int64_t)> on_time;
};

// What the fake writer saw; shared with the test because the encoder owns the writer.
struct WriterLog {
  std::mutex mutex;
  platform::Mp4Settings settings;
  std::vector<std::int64_t> video_indices;
  std::vector<int> video_tags;  // first byte of each picture
  std::vector<std::vector<std::uint8_t>> audio;
  bool finished = false;
};

class FakeWriter final : public platform::Mp4Writer {
 public:
  explicit FakeWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}
  std::expected<void, std::string> write_video(std::shared_ptr<const platform::Yuv420Frame> frame,
                                               std::int64_t index) override {
    if (before_video) before_video();
    std::lock_guard lock(log_->mutex);
    opened_ = true;
    log_->video_indices.push_back(index);
    log_->video_tags.push_back(frame->data.empty() ? -1 : frame->data[0]);
    return {};
  }
  std::expected<void, std::string> write_audio(std::span<const std::uint8_t> pcm) override {
    std::lock_guard lock(log_->mutex);
    log_->audio.emplace_back(pcm.begin(), pcm.end());
    return {};
  }
  std::expected<void, std::string> finish() override {
    std::lock_guard lock(log_->mutex);
    log_->finished = true;
    return {};
  }
  bool file_opened() const override { return opened_; }

  std::function<void()> before_video;

 private:
  std::shared_ptr<WriterLog> log_;
  bool opened_ = false;
};

// Hands out `next_chunk` bytes on each drain (or what `on_drain` decides).
class FakeMicrophone final : public platform::Microphone {
 public:
  explicit FakeMicrophone(
      std::function<std::expected<std::vector<std::uint8_t>, std::string>()> drain)
      : drain_(std::move(drain)) {}
  std::expected<std::vector<std::uint8_t>, std::string> drain() override { return drain_(); }

 private:
  std::function<std::expected<std::vector<std::uint8_t>, std::string>()> drain_;
};

// A 4x2 picture whose first byte is `tag`, so the test can tell pictures apart.
inline std::shared_ptr<const platform::Yuv420Frame> tagged_frame(std::uint8_t tag) {
  auto frame = std::make_shared<platform::Yuv420Frame>(platform::Yuv420Frame::make(4, 2));
  frame->data[0] = tag;
  return frame;
}

}  // namespace brimlow::builtin_recorder::test
