// The recorder thread on a fake clock: the 30 frames per second timeline (catch-up, the jump
// after a long stall, repeated frames), the sound's placement, the handshake and the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "builtin_recorder/fakes.hpp"
#include "builtin_recorder/recorder.hpp"

namespace brimlow::builtin_recorder {
namespace {

using test::FakeClock;
using test::FakeMicrophone;
using test::FakeWriter;
using test::WriterLog;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 1'000'000'000;  // the fake clock's first reading

using Drain = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;

struct Outcome {
  std::optional<RecorderReady> ready;
  std::optional<RecorderResult> result;
};

// Runs the recorder thread's body on the test thread. A capture puts a picture every
// `frame_every_ns` (the first at the start) until `stop_at_ns` after the start, where it stops.
struct Harness {
  FakeClock clock;
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  std::shared_ptr<LatestFrame> slot = std::make_shared<LatestFrame>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::int64_t frame_every_ns = kFramePeriodNs;
  std::int64_t first_frame_at_ns = 0;
  std::int64_t stop_at_ns = 1000 * kMs;
  MicSource mic;
  Drain drain;  // the microphone; none: it cannot be opened
  std::string mic_error = "no microphone: gone";
  std::optional<std::string> writer_error;

  Outcome run() {
    std::int64_t next_frame = kStart + first_frame_at_ns;
    std::uint8_t tag = 0;
    clock.on_time = [&](std::int64_t now) {
      while (frame_every_ns > 0 && next_frame <= now) {
        slot->put({test::tagged_frame(tag++), Nanoseconds(next_frame)});
        next_frame += frame_every_ns;
      }
      if (now >= kStart + stop_at_ns) stop->store(true);
    };
    clock.on_time(clock.now_ns);

    auto [ready_sender, ready] = make_channel<RecorderReady>();
    auto [result_sender, result] = make_channel<RecorderResult>();
    RecorderJob job;
    job.ready = std::move(ready_sender);
    job.result = std::move(result_sender);
    job.path = "/nonexistent/out.mp4";
    job.mic = mic;
    job.latest_frame = slot;
    job.stop = stop;
    job.detached = std::make_shared<std::atomic<bool>>(false);
    job.width = 4;
    job.height = 2;
    job.max_queued_frames = std::numeric_limits<std::size_t>::max();
    job.media.clock = &clock;
    job.media.open_microphone =
        [&](const MicSource&) -> std::expected<std::unique_ptr<platform::Microphone>, std::string> {
      if (!drain) return std::unexpected(mic_error);
      return std::make_unique<FakeMicrophone>(drain);
    };
    job.media.make_writer = [&](const platform::Mp4Settings& settings)
        -> std::expected<std::unique_ptr<platform::Mp4Writer>, std::string> {
      if (writer_error) return std::unexpected(*writer_error);
      log->settings = settings;
      return std::make_unique<FakeWriter>(log);
    };
    run_builtin_recorder(std::move(job));
    return {ready.receive_for(std::chrono::seconds(0)),
            result.receive_for(std::chrono::seconds(0))};
  }

  // A microphone that delivers what the clock says it should have since the last drain, except
  // while `silent` says the device delivers nothing.
  void steady_microphone(std::function<bool(std::int64_t since_start)> silent = {}) {
    mic = {MicSource::Kind::kSystemDefault, {}};
    drain = [this, silent, last = std::optional<std::int64_t>()]() mutable
        -> std::expected<std::vector<std::uint8_t>, std::string> {
      const std::int64_t now = clock.now_ns;
      const std::int64_t from = last.value_or(now);
      last = now;
      if (silent && silent(now - kStart)) return std::vector<std::uint8_t>{};
      const auto bytes = static_cast<std::size_t>((now - from) * 192'000 / 1'000'000'000 / 4 * 4);
      return std::vector<std::uint8_t>(bytes, 0x11);
    };
  }
};

std::uint64_t frames_of(const Outcome& outcome) {
  EXPECT_TRUE(outcome.result && *outcome.result)
      << (outcome.result && !*outcome.result ? outcome.result->error() : std::string("no result"));
  return outcome.result && *outcome.result ? **outcome.result : 0;
}

bool consecutive(const std::vector<std::int64_t>& indices) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

TEST(RecorderPacing, KeepsThirtyFramesASecondAndCatchesUpAfterAShortStall) {
  struct Case {
    const char* name;
    std::int64_t stall_ns;  // once, at the 10th tick
    std::uint64_t frames;
  };
  for (const Case& c : {Case{"steady", 0, 31}, Case{"half a second late", 500 * kMs, 61}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.stop_at_ns = 2000 * kMs - 1;
    h.steady_microphone();
    int drains = 0;
    auto steady = h.drain;
    h.drain = [&]() {
      if (++drains == 10) h.clock.advance(c.stall_ns);
      return steady();
    };
    if (c.stall_ns == 0) h.stop_at_ns = 1000 * kMs;
    const Outcome outcome = h.run();
    ASSERT_TRUE(outcome.ready && *outcome.ready);
    EXPECT_EQ(frames_of(outcome), c.frames);
    // Missed ticks are made up back to back: the timeline has no gap.
    EXPECT_EQ(h.log->video_indices.size(), c.frames);
    EXPECT_TRUE(consecutive(h.log->video_indices));
    EXPECT_TRUE(h.log->finished);
  }
}

TEST(RecorderPacing, JumpsToThePresentAfterMoreThanASecondBehind) {
  Harness h;
  h.stop_at_ns = 4000 * kMs;
  h.steady_microphone();
  int drains = 0;
  auto steady = h.drain;
  h.drain = [&]() {
    if (++drains == 10) h.clock.advance(3000 * kMs);
    return steady();
  };
  const Outcome outcome = h.run();
  const auto& indices = h.log->video_indices;
  ASSERT_GT(indices.size(), 12u);
  EXPECT_EQ(frames_of(outcome), indices.size());
  // The 10th drain is tick 8's (the first one throws away the sound from before the first
  // picture). Ticks 0..8 in time, then the index jumps by the three seconds, none made up.
  const auto gap = std::adjacent_find(indices.begin(), indices.end(),
                                      [](std::int64_t a, std::int64_t b) { return b != a + 1; });
  ASSERT_NE(gap, indices.end());
  EXPECT_EQ(*gap, 8);
  EXPECT_NEAR(static_cast<double>(*(gap + 1)), 8 + 90, 2);
  EXPECT_TRUE(std::is_sorted(gap + 1, indices.end()));
  EXPECT_EQ(std::adjacent_find(gap + 1, indices.end(),
                               [](std::int64_t a, std::int64_t b) { return b != a + 1; }),
            indices.end());
  EXPECT_LT(indices.size(), 4u * 30 - 80);
}

TEST(RecorderPacing, RepeatsTheLastPictureWhenTheCaptureIsSlow) {
  Harness h;
  h.frame_every_ns = 100 * kMs;  // 10 pictures a second
  const Outcome outcome = h.run();
  EXPECT_EQ(frames_of(outcome), h.log->video_tags.size());
  std::map<int, int> sent;
  for (int tag : h.log->video_tags) ++sent[tag];
  ASSERT_GE(sent.size(), 9u);
  for (const auto& [tag, times] : sent) {
    if (tag == h.log->video_tags.back()) continue;  // cut short by the stop
    EXPECT_TRUE(times == 3 || times == 4) << "picture " << tag << " sent " << times << " times";
  }
  EXPECT_TRUE(consecutive(h.log->video_indices));
}

TEST(RecorderPacing, FillsAHoleInTheSoundWithSilenceAndEndsTheSoundWithThePicture) {
  struct Case {
    std::int64_t silent_ms;  // the device delivers nothing from 0.5 s on for this long
    bool silence_inserted;
  };
  for (const Case& c : {Case{20, false}, Case{400, true}}) {
    SCOPED_TRACE(c.silent_ms);
    Harness h;
    h.steady_microphone(
        [&](std::int64_t t) { return t >= 500 * kMs && t < (500 + c.silent_ms) * kMs; });
    const Outcome outcome = h.run();
    const std::uint64_t frames = frames_of(outcome);
    std::vector<std::uint8_t> track;
    for (const auto& chunk : h.log->audio) {
      EXPECT_EQ(chunk.size() % 4, 0u);
      track.insert(track.end(), chunk.begin(), chunk.end());
    }
    const std::size_t total = track.size();
    // The last picture's span was not yet heard at the stop, and a short hole is still being
    // slid over then: silence may end the track.
    const std::size_t heard = total - std::min<std::size_t>(total, 19'200);
    const std::size_t silence =
        static_cast<std::size_t>(std::count(track.begin(), track.begin() + heard, 0)) / 4;
    // Silence stands in for the lost sound where it was lost; a short hole is slid over.
    // (A frame or so is rounding where the fake microphone's first read begins.)
    EXPECT_EQ(silence > 48, c.silence_inserted) << silence;
    if (c.silence_inserted) {
      EXPECT_NEAR(static_cast<double>(silence), c.silent_ms * 48.0, 2'000);
    }
    // The sound is exactly as long as the picture.
    EXPECT_EQ(total, frames * 192'000 / 30);
  }
}

TEST(RecorderStart, ReportsTheHandshakeAndTheResult) {
  {
    SCOPED_TRACE("the encoder cannot start");
    Harness h;
    h.writer_error = "libx264 is missing";
    const Outcome outcome = h.run();
    ASSERT_TRUE(outcome.ready);
    ASSERT_FALSE(*outcome.ready);
    EXPECT_EQ(outcome.ready->error(), "cannot start the video encoder: libx264 is missing");
    EXPECT_FALSE(outcome.result);  // closed without a message
  }
  {
    SCOPED_TRACE("the microphone cannot be opened");
    Harness h;
    h.mic = {MicSource::Kind::kDevice, "alsa_input.usb"};
    const Outcome outcome = h.run();
    ASSERT_TRUE(outcome.ready && *outcome.ready);
    EXPECT_EQ(**outcome.ready, "no microphone: gone; recording without sound.");
    EXPECT_FALSE(h.log->settings.audio);
    EXPECT_GT(frames_of(outcome), 0u);
  }
  {
    SCOPED_TRACE("stopped before the first picture");
    Harness h;
    h.first_frame_at_ns = 5000 * kMs;
    h.stop_at_ns = 100 * kMs;
    h.steady_microphone();
    const Outcome outcome = h.run();
    ASSERT_TRUE(outcome.ready && *outcome.ready);
    EXPECT_FALSE(**outcome.ready);
    EXPECT_EQ(frames_of(outcome), 0u);
    EXPECT_TRUE(h.log->video_indices.empty());
    EXPECT_TRUE(h.log->audio.empty());
  }
}

TEST(RecorderStart, SoundStartsAtTheFirstFramesGrab) {
  // The recorder sees the first picture 30 ms after it was grabbed; the sound read then holds
  // 100 ms. Only its newest 30 ms belong to the recording.
  Harness h;
  h.first_frame_at_ns = -30 * kMs;
  h.steady_microphone();
  auto steady = h.drain;
  bool first = true;
  h.drain = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto bytes = steady();
    if (!std::exchange(first, false)) return bytes;
    std::vector<std::uint8_t> earlier(19'200 - 5'760, 0x22);
    earlier.resize(19'200, 0x33);
    return earlier;
  };
  const Outcome outcome = h.run();
  EXPECT_EQ(frames_of(outcome), 31u);
  ASSERT_FALSE(h.log->audio.empty());
  EXPECT_EQ(h.log->audio.front(), std::vector<std::uint8_t>(5'760, 0x33));
}

TEST(RecorderStart, AMicrophoneThatStopsCostsOnlyTheRestOfTheSound) {
  Harness h;
  h.steady_microphone();
  int drains = 0;
  auto steady = h.drain;
  h.drain = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (++drains == 5) return std::unexpected(std::string("the microphone stopped: unplugged"));
    if (drains > 5) ADD_FAILURE() << "drained after the failure";
    return steady();
  };
  testing::internal::CaptureStderr();
  const Outcome outcome = h.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[record] microphone: the microphone stopped: unplugged; the rest of the recording has "
            "no sound\n");
  EXPECT_EQ(frames_of(outcome), 31u);
  EXPECT_TRUE(h.log->settings.audio);
}

TEST(RecorderGeometry, AreaInPhysicalPixelsRoundsClampsAndEvens) {
  struct Case {
    double x, y, width, height;
    float scale;
    std::expected<util::PixelRect, std::string> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string small = "the area to record is too small";
  const Case cases[] = {
      {10, 20, 100.2, 50, 1.25f, util::PixelRect{13, 25, 124, 62}},
      {0, 0, 1921, 1080, 1.0f, util::PixelRect{0, 0, 1920, 1080}},
      {0, 0, 3, 3, 1.0f, util::PixelRect{0, 0, 2, 2}},
      {0, 0, 2, 2, 0.5f, std::unexpected(small)},
      {0, 0, 100, 100, -1.0f, std::unexpected(small)},
      {0, 0, 100, 100, std::numeric_limits<float>::quiet_NaN(), std::unexpected(small)},
      {nan, -5, 100, nan, 1.0f, std::unexpected(small)},
      {nan, -5, 101, 100, 1.0f, util::PixelRect{0, 0, 100, 100}},
      {0.5, 1.5, 1e12, 10, 1.0f, util::PixelRect{1, 2, 4294967294u, 10}},
  };
  for (const Case& c : cases) {
    util::RecordRequest request;
    request.monitor.scale = c.scale;
    request.x = c.x;
    request.y = c.y;
    request.width = c.width;
    request.height = c.height;
    SCOPED_TRACE(testing::Message()
                 << c.x << "," << c.y << " " << c.width << "x" << c.height << " at " << c.scale);
    EXPECT_EQ(physical_area(request), c.expected);
  }
}

TEST(RecorderGeometry, CoveredRectStaysOnTheMonitor) {
  const util::PhysicalRect monitor{100, -50, 1920, 1080};
  EXPECT_EQ(covered_rect(monitor, {0, 0, 1920, 1080}), (util::PhysicalRect{100, -50, 1920, 1080}));
  EXPECT_EQ(covered_rect(monitor, {1800, 1000, 400, 200}),
            (util::PhysicalRect{1900, 950, 120, 80}));
  EXPECT_EQ(covered_rect(monitor, {1920, 0, 100, 100}), std::nullopt);
  EXPECT_EQ(covered_rect(monitor, {0, 4000000000u, 100, 100}), std::nullopt);
}

TEST(RecorderGeometry, BitRateIsThreeBitsAPixelWithinLimits) {
  EXPECT_EQ(video_bit_rate(640, 480), 2'000'000u);
  EXPECT_EQ(video_bit_rate(1920, 1080), 6'220'800u);
  EXPECT_EQ(video_bit_rate(3840, 2160), 24'883'200u);
  EXPECT_EQ(video_bit_rate(7680, 4320), 25'000'000u);
  EXPECT_EQ(video_bit_rate(4294967294u, 4294967294u), 25'000'000u);
}

TEST(RecorderMicrophone, ChoiceBecomesSource) {
  util::MicChoice choice;
  EXPECT_EQ(mic_source(choice).kind, MicSource::Kind::kOff);
  choice.device = util::AudioInput{"alsa_input.pci", "Built-in Audio", true};
  choice.use_default = true;
  EXPECT_EQ(mic_source(choice).kind, MicSource::Kind::kSystemDefault);
  choice.use_default = false;
  EXPECT_EQ(mic_source(choice).kind, MicSource::Kind::kDevice);
  EXPECT_EQ(mic_source(choice).id, "alsa_input.pci");
}

}  // namespace
}  // namespace brimlow::builtin_recorder
