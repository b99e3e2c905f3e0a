// Where a microphone's packets go in a joined recording, from their stamps alone: the sound as
// stretches of continuous sound and the silences between, for the ways sources hand it over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/mp4/sound_timeline.hpp"

namespace brimlow::platform {
namespace {

constexpr std::int64_t kRate = 48'000;
constexpr std::int64_t kFrame = 1'024;
constexpr double kFrameSeconds = static_cast<double>(kFrame) / kRate;

std::int64_t ticks(double seconds) { return std::llround(seconds * kRate); }

// The stamps of a sound file, built piece by piece.
struct Stamps {
  std::vector<std::int64_t> list;
  // `frames` packets from `from` seconds, a frame apart; every other one stamped `late` ticks
  // later (a source read a little late now and then).
  Stamps& run(double from, int frames, std::int64_t late = 0) {
    for (int i = 0; i < frames; ++i) list.push_back(ticks(from) + i * kFrame + (i % 2) * late);
    return *this;
  }
  // Blocks of `frames` packets handed over every `frames` frames, each stamped `late` seconds
  // later than the one before it would put it (the server holds a growing part back).
  Stamps& blocks(double from, int count, int frames, double late) {
    for (int b = 0; b < count; ++b) run(from + b * (frames * kFrameSeconds + late), frames);
    return *this;
  }
  // A block stamped `lag` seconds before the last one ends: the server, holding back more than
  // it sends, handed over two at once. Its first packets are one tick apart, as the sound
  // part's writer stamps sound that comes back in time.
  Stamps& catch_up(double lag, int frames) {
    const std::int64_t from = list.back() + kFrame - ticks(lag);
    for (int i = 0; i < frames; ++i) list.push_back(std::max(from + i * kFrame, list.back() + 1));
    return *this;
  }
  // Packets one tick apart, as the sound part's writer stamps reads that came back in time.
  Stamps& squashed(int frames) {
    for (int i = 0; i < frames; ++i) list.push_back(list.back() + 1);
    return *this;
  }
  double next() const { return static_cast<double>(list.back() + kFrame) / kRate; }
};

using Spans = std::vector<std::pair<double, double>>;

struct Case {
  std::string name;
  Stamps stamps;
  Spans sound;     // stretches of the joined file with the microphone's sound, seconds
  Spans silences;  // what the timeline says holds none, up to `end`
  double end;      // the pictures' end, seconds
  int dropped = 0;
  double origin = 0;
  std::optional<double> until;
  bool ahead = false;  // the stamps are given ahead, as the join reads them
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each packet where the timeline puts it, as stretches of the joined file's sound, and the
// silences the timeline tells of.
struct Joined {
  Spans sound;
  int dropped = 0;
  Spans silences;
};

Joined join(const Case& c) {
  SoundTimeline timeline({.rate = kRate,
                          .frame = kFrame,
                          .origin = ticks(c.origin),
                          .until = c.until ? std::optional(ticks(*c.until)) : std::nullopt});
  if (c.ahead) {
    for (const std::int64_t dts : c.stamps.list) timeline.look_ahead(dts);
  }
  Joined joined;
  std::optional<std::int64_t> end;
  for (const std::int64_t dts : c.stamps.list) {
    const auto placed = timeline.place(dts, kFrame);
    if (!placed.keep) {
      ++joined.dropped;
      continue;
    }
    // Silence fills what lies between, in whole frames, and nothing overlaps.
    if (end) {
      EXPECT_EQ(placed.dts, *end + placed.silent_frames * kFrame) << c.name;
    }
    const double from = static_cast<double>(placed.dts) / kRate;
    if (!end || placed.dts != *end) joined.sound.emplace_back(from, from);
    joined.sound.back().second = from + kFrameSeconds;
    end = placed.dts + kFrame;
  }
  joined.silences = timeline.silences(ticks(c.end));
  return joined;
}

void expect_spans(const Spans& got, const Spans& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what << ": " << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Within a frame: silence comes in whole frames.
    EXPECT_NEAR(got[i].first, want[i].first, kFrameSeconds) << what << " " << i;
    EXPECT_NEAR(got[i].second, want[i].second, kFrameSeconds) << what << " " << i;
  }
}

class SoundTimelineCases : public ::testing::TestWithParam<Case> {};

TEST_P(SoundTimelineCases, SoundAndSilenceWhereTheStampsPutThem) {
  const Case& c = GetParam();
  const Joined joined = join(c);
  expect_spans(joined.sound, c.sound, "sound");
  EXPECT_EQ(joined.dropped, c.dropped);
  expect_spans(joined.silences, c.silences, "silences");
}

const double kBlock = 91 * kFrameSeconds;  // about 1.94 s, as a source that sends 2 s blocks

constexpr std::int64_t kLate = 384;  // 8 ms

Case steady() {
  Stamps s;
  s.run(0.5, 200, kLate);
  return {"steady_with_jitter", s, {{0.5, s.next()}}, {{0, 0.5}, {s.next(), 6}}, 6};
}

// A late read, the reads that waited behind it (stamped back in time), then on time again.
Case late_read() {
  Stamps s;
  s.run(1, 50).run(1 + 50 * kFrameSeconds + 0.04, 1).squashed(2).run(1 + 53 * kFrameSeconds, 50);
  return {"late_read", s, {{1, s.next()}}, {{0, 1}}, s.next()};
}

// The sound part stood still for 2 s: what the server kept for it comes in a burst, every
// piece stamped at once, and reading goes on in time after it. The stamps after the burst
// tell where it began. Without them, the time it stood still is silence, the burst goes but
// for what fits in the jitter, and the sound after it is that much later than stamped.
Case stalled(bool ahead) {
  Stamps s;
  s.run(0.5, 100);
  const double stalled = s.next();
  const int kept = static_cast<int>(std::lround(2.0 / kFrameSeconds));
  for (int i = 0; i < kept; ++i) s.list.push_back(ticks(stalled + 2.0));
  s.run(stalled + 2.0 + kFrameSeconds, 100);
  const double end = s.next();
  if (ahead) {
    return {"stalled_read_with_stamps_ahead", s, {{0.5, end}}, {{0, 0.5}}, end, 0, 0, {}, true};
  }
  const int fit = 5;
  return {"stalled_read",
          s,
          {{0.5, stalled}, {stalled + 2.0, end + (fit - 1) * kFrameSeconds}},
          {{0, 0.5}, {stalled, stalled + 2.0}},
          end + (fit - 1) * kFrameSeconds,
          kept - fit};
}

// A source that hung: silence over the gap, and the sound after it at its own stamp.
Case gap(double seconds) {
  Stamps s;
  s.run(0.5, 100, kLate);
  const double suspended = 0.5 + 100 * kFrameSeconds;
  const double resumed = suspended + seconds;
  s.run(resumed, 100, kLate);
  return {"gap_of_" + std::to_string(std::lround(seconds * 1000)) + "_ms",
          s,
          {{0.5, suspended}, {resumed, resumed + 100 * kFrameSeconds}},
          {{0, 0.5}, {suspended, resumed}},
          resumed + 100 * kFrameSeconds};
}

// A hole longer than a late read but within the jitter is no silence: the sound goes right on.
Case short_hole() {
  Stamps s;
  s.run(0.5, 100, kLate).run(0.5 + 100 * kFrameSeconds + 0.06, 100, kLate);
  const double end = 0.5 + 200 * kFrameSeconds;
  return {"hole_within_jitter", s, {{0.5, end}}, {{0, 0.5}}, end};
}

// Each block stamped 50 ms later than the end of the one before (150 ms after the first, as
// when the source opens), adding up to 0.35 s: the sound is continuous, and ends 0.35 s
// before the last stamp says.
Case bursty() {
  Stamps s;
  s.run(0.2, 91).blocks(0.2 + kBlock + 0.15, 5, 91, 0.05);
  const double end = 0.2 + 6 * kBlock;
  return {"bursty_blocks", s, {{0.2, end}}, {{0, 0.2}, {end, end + 0.35}}, end + 0.35};
}

// The server held back 0.3 s, then sends two blocks at once: no silence where the stamps of
// the second go back.
Case bursty_catching_up() {
  Stamps s;
  s.blocks(0.2, 7, 91, 0.05).catch_up(0.3, 91);
  const double end = 0.2 + 8 * kBlock;
  return {"bursty_server_catching_up", s, {{0.2, end}}, {{0, 0.2}}, end};
}

// A source that sends blocks hangs: silence for as long as its stamps show, and the sound
// after it as late against its stamps as the sound before it (what the server held back is
// handed over after the gap).
Case bursty_gap(double seconds) {
  Stamps s;
  s.blocks(0.2, 3, 91, 0.05);
  const double suspended = 0.2 + 3 * kBlock;
  const double resumed = suspended + seconds;
  s.blocks(s.next() + seconds, 2, 91, 0.05);
  return {"bursty_then_a_gap_of_" + std::to_string(std::lround(seconds * 1000)) + "_ms",
          s,
          {{0.2, suspended}, {resumed, resumed + 2 * kBlock}},
          {{0, 0.2}, {suspended, resumed}},
          resumed + 2 * kBlock};
}

// The first picture came 1 s in: what the source handed over before it is not in the file.
Case before_first_picture() {
  Stamps s;
  s.run(0.2, 100);
  const double end = s.next() - 1;
  return {"before_the_first_picture", s, {{0, end}}, {}, end, 38, 1.0};
}

// The block that came after the stop, stamped a quarter of a second later than where it goes,
// fills up to the stop; what follows the stop is left out.
Case stopped() {
  Stamps s;
  s.blocks(0, 6, 91, 0.05);
  return {"bursty_up_to_the_stop", s, {{0, 10.5}}, {}, 10.5, 6 * 91 - 493, 0, 10.5};
}

// The clock stepped back 1.5 s: the sound that overlaps what is already there by more than the
// jitter goes.
Case clock_back() {
  Stamps s;
  s.run(0, 100);
  s.run(s.next() - 1.5, 100);
  return {"clock_stepped_back", s, {{0, 134 * kFrameSeconds}}, {}, 134 * kFrameSeconds, 66};
}

INSTANTIATE_TEST_SUITE_P(SoundTimeline, SoundTimelineCases,
                         ::testing::Values(steady(), late_read(), gap(3.5), gap(0.3), short_hole(),
                                           bursty(), bursty_catching_up(), bursty_gap(3),
                                           bursty_gap(1), before_first_picture(), stopped(),
                                           clock_back(), stalled(false), stalled(true)),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brimlow::platform
