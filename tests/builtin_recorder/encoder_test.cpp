// The encoder queue in front of the writer thread: bounded, timestamps made frame indices,
// failures passed on, and a given-up recorder never opening the file.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "builtin_recorder/encoder.hpp"
#include "builtin_recorder/fakes.hpp"
#include "support/test_servers.hpp"

namespace brimlow::builtin_recorder {
namespace {

using test::FakeWriter;
using test::WriterLog;

// Holds the writer thread inside its first `write_video` until released.
struct Gate {
  // Set by the writer thread once it is inside its first write, so the test knows frame 0 has left
  // the queue.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  // Set only by `release`; the wait predicate tolerates a release that comes before the writer
  // arrives.
  bool open = false;
  // Runs on the writer thread: it wakes `wait_entered`, then blocks until `release`, holding that
  // frame out of the queue.
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Each writer it makes shares `log` with the test and records the settings; `before_video` runs at
// the start of every video write.
WriterFactory fake_factory(std::shared_ptr<WriterLog> log,
                           std::function<void()> before_video = {}) {
  return [=](const platform::Mp4Settings& settings)
             -> std::expected<std::unique_ptr<platform::Mp4Writer>, std::string> {
    log->settings = settings;
    auto writer = std::make_unique<FakeWriter>(log);
    writer->before_video = before_video;
    return writer;
  };
}

TEST(RecorderEncoder, QueueIsBoundedAndKeepsOrder) {
  auto log = std::make_shared<WriterLog>();
  Gate gate;
  bool first = true;
  auto encoder = Mp4Encoder::start({},
                                   fake_factory(log,
                                                [&] {
                                                  // `std::exchange` flips `first`, so only the first
                                                  // write blocks on the gate and every later one
                                                  // passes straight through.
                                                  if (std::exchange(first, false))
                                                    gate.enter_and_wait();
                                                }),
                                   nullptr);
  ASSERT_TRUE(encoder);
  auto push = [&](std::uint64_t n) {
    // The offset 999'999 makes the first timestamp nonzero; the encoder must count from it rather
    // than from zero.
    return (*encoder)->push_video_frame(test::tagged_frame(static_cast<std::uint8_t>(n)),
                                        n * kFramePeriodNs / 100 + 999'999);
  };
  ASSERT_EQ(push(0), Mp4Encoder::Pushed::kQueued);
  gate.wait_entered();  // the writer holds frame 0; the queue is empty
  // With the writer parked on frame 0 the queue starts empty, so exactly kMaxQueuedFrames pushes
  // fit.
  for (std::uint64_t n = 1; n <= kMaxQueuedFrames; ++n)
    EXPECT_EQ(push(n), Mp4Encoder::Pushed::kQueued);
  // One more is refused with kQueueFull rather than blocking the caller or failing the recording.
  EXPECT_EQ(push(kMaxQueuedFrames + 1), Mp4Encoder::Pushed::kQueueFull);
  // Releasing the gate lets the writer finish frame 0 and work through the queued frames before
  // `finish` is checked.
  gate.release();
  ASSERT_TRUE((*encoder)->finish());
  // The first timestamp is time 0; later ones are counted from it, rounded to whole frames.
  std::vector<std::int64_t> expected;
  // Expected indices are 0..kMaxQueuedFrames: frame 0 plus the queued ones, without the refused
  // push.
  for (std::int64_t n = 0; n <= static_cast<std::int64_t>(kMaxQueuedFrames); ++n)
    expected.push_back(n);
  EXPECT_EQ(log->video_indices, expected);
  EXPECT_TRUE(log->finished);
  EXPECT_TRUE((*encoder)->file_opened());
}

// Fails every video write with a fixed cause and reports that no file was opened.
class FailingWriter final : public platform::Mp4Writer {
 public:
  std::expected<void, std::string> write_video(std::shared_ptr<const platform::Yuv420Frame>,
                                               std::int64_t) override {
    return std::unexpected(std::string("No space left on device"));
  }
  std::expected<void, std::string> write_audio(std::span<const std::uint8_t>) override {
    return {};
  }
  std::expected<void, std::string> finish() override { return {}; }
  bool file_opened() const override { return false; }
};

TEST(RecorderEncoder, WriterFailureEndsPushesAndFinish) {
  auto encoder = Mp4Encoder::start(
      {},
      [](const platform::Mp4Settings&)
          -> std::expected<std::unique_ptr<platform::Mp4Writer>, std::string> {
        return std::make_unique<FailingWriter>();
      },
      nullptr);
  ASSERT_TRUE(encoder);
  // This push still succeeds, because the write fails later on the writer's own thread.
  ASSERT_TRUE((*encoder)->push_video_frame(test::tagged_frame(0), 0));
  // The writer fails on its own thread; a later push sees it.
  std::expected<Mp4Encoder::Pushed, std::string> pushed;
  // Pushes are retried until one returns an error, which is how the writer's failure reaches the
  // caller.
  ASSERT_TRUE(brimlow::test::wait_until([&] {
    pushed = (*encoder)->push_video_frame(test::tagged_frame(1), 333'333);
    return !pushed;
  }));
  EXPECT_EQ(pushed.error(), "the video encoder failed: No space left on device");
  const std::uint8_t pcm[4] = {};
  // Once the writer has failed, audio pushes and `finish` return the same cause, each with its own
  // prefix.
  EXPECT_EQ((*encoder)->push_audio(pcm).error(),
            "the audio encoder failed: No space left on device");
  EXPECT_EQ((*encoder)->finish().error(), "cannot finalise the video: No space left on device");
}

TEST(RecorderEncoder, GivenUpRecorderNeverOpensTheFile) {
  auto log = std::make_shared<WriterLog>();
  // The recorder is marked given up before the encoder starts.
  auto detached = std::make_shared<std::atomic<bool>>(true);
  auto encoder = Mp4Encoder::start({}, fake_factory(log), detached);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE((*encoder)->push_video_frame(test::tagged_frame(0), 0));
  // `finish` fails, and the log shows the writer never got a picture, so the file stayed unopened.
  EXPECT_FALSE((*encoder)->finish());
  EXPECT_TRUE(log->video_indices.empty());
  EXPECT_FALSE((*encoder)->file_opened());
}

}  // namespace
}  // namespace brimlow::builtin_recorder
