// Sound placed by capture time, against fake sources on a fake clock: every frame a source makes
// carries its own number, so the test can tell when each frame that reached the track was
// captured and where it plays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "builtin_recorder/sound_placement.hpp"

namespace brimlow::builtin_recorder {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kOrigin = 5 * kSecond;  // the first picture's grab

struct Source {
  double drift = 0;                       // the source's clock runs this much fast (+) or slow (-)
  std::int64_t period_ns = 20 * kMs;      // how often it hands out what it has
  std::int64_t delay_ns = 0;              // capture to hand-out; the reported latency
  std::int64_t opened_ns = -1 * kSecond;  // capture starts this long before the first picture
  std::int64_t hole_from_ns = -1;         // frames captured from here (from the origin) ...
  std::int64_t hole_ns = 0;               // ... for this long never arrive
  std::int64_t ahead_ns = 0;              // sound handed out ahead of time, the latency says so
};

struct Case {
  const char* name;
  Source source;
  std::int64_t length_ns;  // of the picture
  std::int64_t settle_ns;  // from then on the offset is checked
  std::int64_t tolerance_ns;
  bool silence;  // silence inserted
};

// Frame k of the source, numbered from 1 so that silence (0) stays apart.
void put_frame(std::vector<std::uint8_t>& pcm, std::uint32_t k) {
  const std::uint32_t value = k + 1;
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  pcm.insert(pcm.end(), bytes, bytes + 4);
}

struct Result {
  std::vector<std::uint8_t> track;
  std::int64_t worst_offset_ns = 0;  // where a frame plays minus when it was captured
  std::size_t silent_frames = 0;
};

Result run(const Case& c) {
  const Source& s = c.source;
  const double rate = 48'000.0 * (1 + s.drift);  // frames per second of real time
  const std::int64_t capture_start = kOrigin + s.opened_ns;
  auto captured_at = [&](std::uint64_t k) {
    return capture_start +
           static_cast<std::int64_t>(std::llround(static_cast<double>(k) * 1e9 / rate));
  };
  SoundPlacer placer{nanoseconds(kOrigin)};
  Result result;
  std::uint64_t next = 0;  // the next frame the source hands out
  const std::int64_t end = kOrigin + c.length_ns;
  for (std::int64_t now = kOrigin + s.period_ns; now < end + s.period_ns; now += s.period_ns) {
    // Everything captured up to now - delay + ahead.
    const std::int64_t upto = now - s.delay_ns + s.ahead_ns;
    std::vector<std::uint8_t> pcm;
    while (captured_at(next) < upto) {
      const std::int64_t t = captured_at(next) - kOrigin;
      if (s.hole_from_ns >= 0 && t >= s.hole_from_ns && t < s.hole_from_ns + s.hole_ns) {
        if (!pcm.empty()) break;  // a hole ends a read
        ++next;
        continue;
      }
      put_frame(pcm, static_cast<std::uint32_t>(next));
      ++next;
    }
    if (!pcm.empty()) {
      // The newest frame's capture ends where the next one's begins.
      placer.add(pcm, nanoseconds(captured_at(next)));
    }
    const auto taken = placer.take_until(nanoseconds(std::min(now, end)));
    result.track.insert(result.track.end(), taken.begin(), taken.end());
  }
  const auto rest = placer.finish(nanoseconds(end));
  result.track.insert(result.track.end(), rest.begin(), rest.end());

  for (std::size_t j = 0; j < result.track.size() / 4; ++j) {
    std::uint32_t value = 0;
    std::memcpy(&value, result.track.data() + j * 4, 4);
    if (value == 0) {
      ++result.silent_frames;
      continue;
    }
    const std::int64_t plays = kOrigin + static_cast<std::int64_t>(j) * kSecond / 48'000;
    if (plays - kOrigin < c.settle_ns) continue;
    const std::int64_t offset = plays - captured_at(value - 1);
    if (std::llabs(offset) > std::llabs(result.worst_offset_ns)) result.worst_offset_ns = offset;
  }
  return result;
}

TEST(SoundPlacement, KeepsEachFrameNearItsCaptureTimeAndTheTrackAsLongAsThePicture) {
  const std::int64_t minute = 60 * kSecond;
  const Case cases[] = {
      {"on time", {}, 10 * kSecond, 0, 1 * kMs, false},
      // Two seconds at a time, each read all in the past.
      {"burst", {.period_ns = 2 * kSecond}, 10 * kSecond, 0, 1 * kMs, false},
      // The last 300 ms are still on their way at the stop: silence stands in for them.
      {"late", {.delay_ns = 300 * kMs}, 10 * kSecond, 0, 1 * kMs, true},
      // Hands out a second ahead of time: that part waits for its place.
      {"early", {.ahead_ns = 1 * kSecond}, 10 * kSecond, 0, 1 * kMs, false},
      {"gap", {.hole_from_ns = 2 * kSecond, .hole_ns = 500 * kMs}, 10 * kSecond, 0, 1 * kMs, true},
      {"drift fast", {.drift = 0.005}, 10 * minute, 0, 20 * kMs, false},
      {"drift slow", {.drift = -0.005}, 10 * minute, 0, 20 * kMs, true},
      // Stopped mid-read: the sound read past the last picture is cut.
      {"end trim", {.period_ns = 700 * kMs}, 3 * kSecond + 100 * kMs, 0, 1 * kMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = run(c);
    EXPECT_EQ(result.track.size(), static_cast<std::size_t>(c.length_ns * 48'000 / kSecond) * 4);
    EXPECT_LE(std::llabs(result.worst_offset_ns), c.tolerance_ns)
        << result.worst_offset_ns / 1e6 << " ms";
    EXPECT_EQ(result.silent_frames > 0, c.silence) << result.silent_frames << " silent frames";
  }
}

}  // namespace
}  // namespace brimlow::builtin_recorder
