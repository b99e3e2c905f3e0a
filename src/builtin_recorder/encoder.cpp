/*
 * Lets the recorder thread push pictures and sound into a bounded queue that one writer thread,
 * started by `start`, drains in order into the `Mp4Writer`. Each queued picture carries its index
 * on a 30 per second timeline, worked out from its timestamp relative to the first push. A failure
 * on the writer thread is stored in `failure_` and empties the queue, and every later push returns
 * that error. The caller ends the encoder with `finish` (queue an end item, join, finalise) or
 * `close` (drop the queue, join); the destructor calls `close`.
 */
#include "builtin_recorder/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/thread.hpp"

namespace brimlow::builtin_recorder {

namespace {
// Timestamps are in 100 ns units, so ten million make one second.
constexpr std::uint64_t kTimestampsPerSecond = 10'000'000;
constexpr std::uint64_t kFramesPerSecond = 30;
}  // namespace

std::expected<std::unique_ptr<Mp4Encoder>, std::string> Mp4Encoder::start(
    const platform::Mp4Settings& settings, const WriterFactory& make_writer,
    std::shared_ptr<std::atomic<bool>> detached, std::size_t max_queued_frames) {
  auto writer = make_writer(settings);
  if (!writer) return std::unexpected(writer.error());
  auto encoder = std::unique_ptr<Mp4Encoder>(new Mp4Encoder());
  encoder->writer_ = std::move(*writer);
  encoder->detached_ = std::move(detached);
  encoder->max_queued_frames_ = max_queued_frames;
  Mp4Encoder* e = encoder.get();
  // The thread holds a raw `e`; this holds because `close`, called from the destructor, joins the
  // thread first. The failure handler leaves the same state as the loop's own error path, so
  // pushes report it.
  encoder->thread_ = std::thread(util::catching(
      "its writer thread", [e] { e->writer_loop(); },
      [e](const std::string& failure) {
        std::lock_guard lock(e->mutex_);
        if (!e->failure_) e->failure_ = failure;
        e->queue_.clear();
        e->queued_frames_ = 0;
        e->queued_audio_bytes_ = 0;
      }));
  return encoder;
}

Mp4Encoder::~Mp4Encoder() { close(); }

void Mp4Encoder::writer_loop() {
  bool finish = false;
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      // The drop flag wins even when items are queued, so `close` discards them unwritten.
      changed_.wait(lock, [&] { return !queue_.empty() || drop_queue_; });
      if (drop_queue_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.kind == Item::Kind::kVideo) --queued_frames_;
      if (item.kind == Item::Kind::kAudio) queued_audio_bytes_ -= item.pcm.size();
    }
    if (item.kind == Item::Kind::kEnd) {
      finish = true;
      break;
    }
    std::expected<void, std::string> written;
    if (item.kind == Item::Kind::kVideo) {
      // Before the file exists, a set `detached` keeps the writer from opening it; once opened,
      // frames keep being written.
      if (!writer_->file_opened() && detached_ && detached_->load()) {
        written = std::unexpected(std::string("the recording was given up"));
      } else {
        written = writer_->write_video(std::move(item.frame), item.index);
        if (writer_->file_opened()) file_opened_ = true;
      }
    } else {
      written = writer_->write_audio(item.pcm);
    }
    if (!written) {
      std::lock_guard lock(mutex_);
      failure_ = written.error();
      queue_.clear();
      queued_frames_ = 0;
      queued_audio_bytes_ = 0;
      break;
    }
  }
  if (finish) {
    // `finish_error_` is written without the lock; `finish` reads it only after the join.
    if (auto finished = writer_->finish(); !finished) finish_error_ = finished.error();
  }
}

std::expected<void, std::string> Mp4Encoder::writer_error(const char* kind) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(fmt::format("the {} encoder failed: {}", kind, *failure_));
  return {};
}

std::expected<Mp4Encoder::Pushed, std::string> Mp4Encoder::push_video_frame(
    std::shared_ptr<const platform::Yuv420Frame> frame, std::uint64_t timestamp) {
  if (auto failed = writer_error("video"); !failed) return std::unexpected(failed.error());
  if (ended_) return std::unexpected(std::string("the video encoder failed: it has ended"));
  if (!first_timestamp_) first_timestamp_ = timestamp;
  // A timestamp before the first one clamps to 0 instead of wrapping. Example: 500,000 (50 ms)
  // gives (15,000,000 + 5,000,000) / 10,000,000 = 2, the nearest of 1.5 frames.
  const std::uint64_t since_first = timestamp - std::min(timestamp, *first_timestamp_);
  // Nearest frame of the 30 per second timeline (timestamps are rounded down to 100 ns).
  const auto index = static_cast<std::int64_t>(
      (since_first * kFramesPerSecond + kTimestampsPerSecond / 2) / kTimestampsPerSecond);
  {
    std::lock_guard lock(mutex_);
    // Only pictures count against this limit; sound has its own byte limit.
    if (queued_frames_ >= max_queued_frames_) return Pushed::kQueueFull;
    queue_.push_back(Item{Item::Kind::kVideo, std::move(frame), index, {}});
    ++queued_frames_;
  }
  changed_.notify_one();
  return Pushed::kQueued;
}

std::expected<void, std::string> Mp4Encoder::push_audio(std::span<const std::uint8_t> pcm) {
  if (auto failed = writer_error("audio"); !failed) return failed;
  if (ended_) return std::unexpected(std::string("the audio encoder failed: it has ended"));
  {
    std::lock_guard lock(mutex_);
    // Sound over the limit is counted and dropped but reported as success, so the recording goes
    // on.
    if (queued_audio_bytes_ + pcm.size() > kMaxQueuedAudioBytes) {
      dropped_audio_bytes_ += pcm.size();
      return {};
    }
    queue_.push_back(Item{Item::Kind::kAudio, nullptr, 0, {pcm.begin(), pcm.end()}});
    queued_audio_bytes_ += pcm.size();
  }
  changed_.notify_one();
  return {};
}

void Mp4Encoder::end_writer(bool finish) {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(mutex_);
    if (finish) {
      // A default `Item` is `kEnd`, so everything pushed before it is written first.
      queue_.push_back(Item{});
    } else {
      drop_queue_ = true;
    }
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  // Reads the writer again after the join, catching any opening the loop did not record.
  if (writer_ && writer_->file_opened()) file_opened_ = true;
}

std::expected<void, std::string> Mp4Encoder::finish() {
  if (ended_) return std::unexpected(std::string("cannot finalise the video: it has ended"));
  end_writer(true);
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    // The writer's failure comes before the error of its `finish`.
    error = failure_;
  }
  if (!error) error = finish_error_;
  writer_.reset();
  if (error) return std::unexpected(fmt::format("cannot finalise the video: {}", *error));
  return {};
}

void Mp4Encoder::close() {
  end_writer(false);
  writer_.reset();
}

}  // namespace brimlow::builtin_recorder
