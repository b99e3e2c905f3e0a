// The recorder thread on a fake clock: each picture at its tick of the 30 frames per second
// timeline (a stall made up, the oldest pictures dropped and counted when far behind, a stalled
// capture's last picture held), the sound's placement, the handshake, the result and failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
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
// `frame_every_ns` (the first at the start) until `capture_until_ns`; the recording is stopped
// `stop_at_ns` after the start.
struct Harness {
  FakeClock clock;
  std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
  std::shared_ptr<FrameQueue> frames = std::make_shared<FrameQueue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::int64_t frame_every_ns = kFramePeriodNs;
  std::int64_t first_frame_at_ns = 0;
  std::int64_t stop_at_ns = 1000 * kMs;
  std::int64_t capture_until_ns = std::numeric_limits<std::int64_t>::max();
  // When the user asked to stop, before the stop flag (`stop_at_ns`) reaches the recorder.
  std::optional<std::int64_t> asked_at_ns;
  std::function<void(FakeWriter&)> adjust_writer;
  std::vector<std::string> failures;  // what the recorder reported through `on_failure`
  MicSource mic;
  Drain drain;  // the microphone; none: it cannot be opened
  std::string mic_error = "no microphone: gone";
  std::optional<std::string> writer_error;

  Outcome run() {
    const std::int64_t first_frame = kStart + first_frame_at_ns;
    std::int64_t next_frame = first_frame;
    std::uint8_t tag = 0;
    clock.on_time = [&](std::int64_t now) {
      while (frame_every_ns > 0 && next_frame <= now && next_frame - kStart <= capture_until_ns) {
        const auto tick =
            static_cast<std::uint64_t>((next_frame - first_frame + kFramePeriodNs / 2) / kFramePeriodNs);
        frames->put({test::tagged_frame(tag++), Nanoseconds(next_frame), tick,
                     Nanoseconds(next_frame + kMs)});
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
    job.frames = frames;
    job.stop = stop;
    job.stop_at = std::make_shared<std::atomic<std::int64_t>>(
        asked_at_ns ? kStart + *asked_at_ns : kNoStopInstant);
    job.detached = std::make_shared<std::atomic<bool>>(false);
    job.width = 4;
    job.height = 2;
    job.max_queued_frames = std::numeric_limits<std::size_t>::max();
    job.media.clock = &clock;
    job.on_failure = [this](const std::string& cause) { failures.push_back(cause); };
    job.media.open_microphone =
        [&](const MicSource&) -> std::expected<std::unique_ptr<platform::Microphone>, std::string> {
      if (!drain) return std::unexpected(mic_error);
      return std::make_unique<FakeMicrophone>(drain);
    };
    job.media.make_writer = [&](const platform::Mp4Settings& settings)
        -> std::expected<std::unique_ptr<platform::Mp4Writer>, std::string> {
      if (writer_error) return std::unexpected(*writer_error);
      log->settings = settings;
      auto writer = std::make_unique<FakeWriter>(log);
      if (adjust_writer) adjust_writer(*writer);
      return writer;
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

RecorderCounts counts_of(const Outcome& outcome) {
  EXPECT_TRUE(outcome.result && *outcome.result)
      << (outcome.result && !*outcome.result ? outcome.result->error() : std::string("no result"));
  return outcome.result && *outcome.result ? **outcome.result : RecorderCounts{};
}
std::uint64_t frames_of(const Outcome& outcome) { return counts_of(outcome).frames; }

bool consecutive(const std::vector<std::int64_t>& indices) {
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

TEST(RecorderPacing, EveryPictureAtItsTickAndTheOldestDroppedOnlyWhenFarBehind) {
  struct Case {
    const char* name;
    std::int64_t stall_ns;  // the recorder thread, once, at its 10th turn
    std::int64_t stop_at_ns;
    std::uint64_t ticks;
  };
  const Case cases[] = {{"steady", 0, 1000 * kMs, 31},
                        {"200 ms late: made up", 200 * kMs, 2000 * kMs - 1, 61},
                        {"half a second late", 500 * kMs, 2000 * kMs - 1, 61},
                        {"three seconds late", 3000 * kMs, 4000 * kMs - 1, 121}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.stop_at_ns = c.stop_at_ns;
    h.steady_microphone();
    int drains = 0;
    auto steady = h.drain;
    h.drain = [&]() {
      if (++drains == 10) h.clock.advance(c.stall_ns);
      return steady();
    };
    const Outcome outcome = h.run();
    ASSERT_TRUE(outcome.ready && *outcome.ready);
    const RecorderCounts counts = counts_of(outcome);
    EXPECT_EQ(counts.ticks, c.ticks);
    EXPECT_EQ(counts.fresh, counts.frames);
    const auto& indices = h.log->video_indices;
    EXPECT_EQ(indices.size(), counts.frames);
    EXPECT_EQ(indices.back() + 1, static_cast<std::int64_t>(c.ticks));
    // The pictures grabbed while the recorder was stalled waited in the queue; beyond its size,
    // the oldest of them went: one gap, where the stall was.
    const std::uint64_t stalled = static_cast<std::uint64_t>(c.stall_ns / kFramePeriodNs);
    const std::uint64_t dropped = stalled > kMaxCapturedFrames ? stalled - kMaxCapturedFrames : 0;
    EXPECT_NEAR(static_cast<double>(counts.ticks - counts.frames), static_cast<double>(dropped), 1);
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < indices.size(); ++i) gaps += indices[i] != indices[i - 1] + 1;
    EXPECT_EQ(gaps, dropped > 0 ? 1u : 0u);
    EXPECT_EQ(consecutive(indices), dropped == 0);
    EXPECT_TRUE(h.log->finished);
  }
}

TEST(RecorderPacing, ASlowCapturesPicturesEachStandOnceAtTheirTick) {
  Harness h;
  h.frame_every_ns = 100 * kMs;  // 10 pictures a second
  const Outcome outcome = h.run();
  const RecorderCounts counts = counts_of(outcome);
  EXPECT_EQ(counts, (RecorderCounts{11, 11, 31}));
  ASSERT_EQ(h.log->video_indices.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(h.log->video_indices[i], static_cast<std::int64_t>(3 * i));
    EXPECT_EQ(h.log->video_tags[i], static_cast<int>(i));
  }
}

TEST(RecorderPacing, AStalledCapturesLastPictureIsHeldUntilTheStopWithItsSound) {
  Harness h;
  h.capture_until_ns = 300 * kMs;  // ticks 0..9, then nothing
  h.stop_at_ns = 3000 * kMs;
  h.steady_microphone();
  const Outcome outcome = h.run();
  const RecorderCounts counts = counts_of(outcome);
  EXPECT_EQ(counts.fresh, 10u);
  EXPECT_EQ(counts.ticks, 90u);
  const auto& tags = h.log->video_tags;
  ASSERT_GT(tags.size(), 10u);
  // Repeated about once a second, and at the end.
  EXPECT_GE(tags.size(), 12u);
  EXPECT_LE(tags.size(), 14u);
  EXPECT_TRUE(std::all_of(tags.begin() + 10, tags.end(), [](int tag) { return tag == 9; }));
  EXPECT_EQ(h.log->video_indices.back(), 89);
  std::size_t sound = 0;
  for (const auto& chunk : h.log->audio) sound += chunk.size();
  EXPECT_EQ(sound, 90u * 192'000 / 30);
}

// The stop reaches the recorder thread late (a busy machine): what the screen showed after the
// user asked to stop is left out, and the last picture lasts only until then.
TEST(RecorderPacing, PicturesFromAfterTheStopsInstantAreLeftOut) {
  Harness h;
  h.asked_at_ns = 490 * kMs;  // within tick 14
  h.stop_at_ns = 800 * kMs;
  const Outcome outcome = h.run();
  const RecorderCounts counts = counts_of(outcome);
  EXPECT_EQ(counts.fresh, 15u);  // ticks 0..14, the last grabbed by 467.7 ms
  const auto& tags = h.log->video_tags;
  ASSERT_FALSE(tags.empty());
  EXPECT_LE(*std::max_element(tags.begin(), tags.end()), 14);
  EXPECT_EQ(h.log->video_indices.back(), 14);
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
    const std::uint64_t ticks = counts_of(outcome).ticks;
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
    EXPECT_EQ(total, ticks * 192'000 / 30);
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
  // The picture grabbed just after the stop may still go in.
  EXPECT_NEAR(static_cast<double>(frames_of(outcome)), 31, 1);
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

TEST(RecorderStart, AnExceptionEndsTheRecordingAsANamedFailure) {
  struct Case {
    const char* name;
    bool in_writer;  // else in the recorder thread (its microphone)
    std::string error_end;
  };
  const Case cases[] = {
      {"in the encoder's writer thread", true, ": its writer thread failed: disk controller on fire"},
      {"in the recorder thread", false, "the recorder failed: disk controller on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.steady_microphone();
    auto steady = h.drain;
    int drains = 0;
    h.drain = [&]() {
      if (!c.in_writer && ++drains == 5) throw std::runtime_error("disk controller on fire");
      return steady();
    };
    if (c.in_writer) {
      h.adjust_writer = [](FakeWriter& writer) {
        writer.before_video = [] { throw std::runtime_error("disk controller on fire"); };
      };
    }
    const Outcome outcome = h.run();
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(*outcome.result);
    const std::string& error = outcome.result->error();
    EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    // Told at once when it ended the recording before the stop; the writer's failure may
    // instead be found at the stop (this recording is over within the test's instant).
    if (!c.in_writer || !h.failures.empty()) {
      EXPECT_EQ(h.failures, std::vector<std::string>{error});
    }
  }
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
