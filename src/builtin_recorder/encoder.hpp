#pragma once
// The recorder's MP4 encoder: a bounded queue in front of one writer thread that does every
// encoding and every interleaved write of the file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/mp4/mp4.hpp"

namespace brimlow::builtin_recorder {

using WriterFactory =
    std::function<std::expected<std::unique_ptr<platform::Mp4Writer>, std::string>(
        const platform::Mp4Settings&)>;

// Frames the queue holds before pushes are turned away: about 200 ms, so a slow encoder costs
// a few pictures of memory, never one more per tick.
inline constexpr std::size_t kMaxQueuedFrames = 6;
// Sound the queue holds at most (10 s); beyond that the encoder has stalled and sound is dropped.
inline constexpr std::size_t kMaxQueuedAudioBytes = 10 * 192'000;

class Mp4Encoder {
 public:
  enum class Pushed { kQueued, kQueueFull };

  // Opens the encoders (not the file: the writer opens it at the first frame, unless `detached`
  // is set by then) and starts the writer thread. Errors: the writer's text.
  static std::expected<std::unique_ptr<Mp4Encoder>, std::string> start(
      const platform::Mp4Settings& settings, const WriterFactory& make_writer,
      std::shared_ptr<std::atomic<bool>> detached,
      std::size_t max_queued_frames = kMaxQueuedFrames);
  ~Mp4Encoder();  // closes without finishing when neither `finish` nor `close` ran

  // `timestamp` in 100 ns units; the first frame pushed is time 0. A full queue takes nothing.
  // Error: "the video encoder failed: {}" once the writer has failed.
  std::expected<Pushed, std::string> push_video_frame(
      std::shared_ptr<const platform::Yuv420Frame> frame, std::uint64_t timestamp);
  // Error: "the audio encoder failed: {}" once the writer has failed.
  std::expected<void, std::string> push_audio(std::span<const std::uint8_t> pcm);
  // Writes what is queued and completes the file. Error: "cannot finalise the video: {}".
  std::expected<void, std::string> finish();
  // Ends the writer thread, dropping what is queued; the file stays as written.
  void close();

  // The writer opened (and so created or truncated) the output file.
  bool file_opened() const { return file_opened_.load(); }
  // Pushes of sound turned away because the queue was full.
  std::uint64_t dropped_audio_bytes() const { return dropped_audio_bytes_; }

 private:
  struct Item {
    enum class Kind { kVideo, kAudio, kEnd } kind = Kind::kEnd;
    std::shared_ptr<const platform::Yuv420Frame> frame;
    std::int64_t index = 0;
    std::vector<std::uint8_t> pcm;
  };

  Mp4Encoder() = default;
  void writer_loop();
  std::expected<void, std::string> writer_error(const char* kind);
  void end_writer(bool finish);

  std::unique_ptr<platform::Mp4Writer> writer_;
  std::shared_ptr<std::atomic<bool>> detached_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;  // guarded by mutex_
  std::size_t max_queued_frames_ = kMaxQueuedFrames;
  std::size_t queued_frames_ = 0;            // guarded by mutex_
  std::size_t queued_audio_bytes_ = 0;       // guarded by mutex_
  bool drop_queue_ = false;                  // guarded by mutex_
  std::optional<std::string> failure_;       // guarded by mutex_; the writer's error
  std::optional<std::string> finish_error_;  // set by the writer thread before it ends

  std::atomic<bool> file_opened_{false};
  std::optional<std::uint64_t> first_timestamp_;
  std::uint64_t dropped_audio_bytes_ = 0;
  bool ended_ = false;
};

}  // namespace brimlow::builtin_recorder
