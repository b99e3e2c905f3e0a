// The microphone's sound in a joined recording against what its source really did, with the
// system's ffmpeg recording the parts of a private X server and sound server, joined as the
// finish joins them: a source that hands its sound over in 2 s blocks keeps its sound up to the
// stop once its last block comes, and one that hangs for seconds gets silence over the gap, its
// sound back from the resume, and one span of silence to name.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mp4/fragment_reach.hpp"
#include "platform/mp4/join.hpp"
#include "platform/mp4/sound_timeline.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;
using Spans = std::vector<std::pair<double, double>>;
using WallClock = std::chrono::system_clock;

// "bursty" hands over 2 s of a tone at a time; "steady.monitor" a tone as it plays, in 20 ms
// pieces, and stops while its sink is suspended.
const std::vector<std::string> kModules{"module-sine-source source_name=bursty rate=48000",
                                        "module-null-sink sink_name=steady rate=48000",
                                        "module-sine sink=steady frequency=440"};

// How much earlier than its stamps the join may place sound, to the step of `heard` (10 ms), and
// one packet of it.
constexpr double kEarly = platform::SoundTimeline::kJitterSeconds + 0.01;
constexpr double kPacket = 1024.0 / 48'000;

double seconds(WallClock::duration span) { return std::chrono::duration<double>(span).count(); }

std::string print(const Spans& spans) {
  std::string text;
  for (const auto& [from, to] : spans) {
    char span[64];
    std::snprintf(span, sizeof span, " %.3f-%.3f", from, to);
    text += span;
  }
  return text.empty() ? " none" : text;
}

// The stretches of the file's decoded sound louder than a whisper, in seconds from its start
// (10 ms steps), laid out by the file's stamps as a player does.
Spans heard(const std::filesystem::path& file) {
  const ProgramRun run = run_for_output({"ffmpeg", "-v", "error", "-i", file.string(), "-vn", "-af",
                                         "aresample=async=1:min_hard_comp=0.01:first_pts=0", "-ac",
                                         "1", "-ar", "48000", "-f", "s16le", "-"});
  std::vector<std::int16_t> samples(run.out.size() / 2);
  std::memcpy(samples.data(), run.out.data(), samples.size() * 2);
  constexpr std::size_t kStep = 480;
  Spans sound;
  bool on = false;
  for (std::size_t at = 0; at + kStep <= samples.size(); at += kStep) {
    double power = 0;
    for (std::size_t i = at; i < at + kStep; ++i) power += double(samples[i]) * samples[i];
    const bool loud = std::sqrt(power / kStep) > 300;
    const double time = static_cast<double>(at) / 48'000;
    if (loud && !on) sound.emplace_back(time, time);
    if (loud) sound.back().second = time + static_cast<double>(kStep) / 48'000;
    on = loud;
  }
  return sound;
}

// The silences between stretches of sound, from the file's start to `until`, of `least` or
// more.
Spans quiet(const Spans& sound, double until, double least) {
  Spans spans;
  double from = 0;
  for (const auto& [start, end] : sound) {
    if (std::min(start, until) - from >= least) spans.emplace_back(from, std::min(start, until));
    from = end;
  }
  if (until - from >= least) spans.emplace_back(from, until);
  return spans;
}

// Each span of `spans` `at_least` long has one in `in` within `within` at both ends.
void expect_each_in(const Spans& spans, const Spans& in, double at_least, double within,
                    const std::string& what) {
  for (const auto& [from, to] : spans) {
    if (to - from < at_least) continue;
    EXPECT_TRUE(std::any_of(in.begin(), in.end(),
                            [&](const auto& other) {
                              return std::abs(other.first - from) <= within &&
                                     std::abs(other.second - to) <= within;
                            }))
        << what << ": " << from << "-" << to << " is not among" << print(in);
  }
}

struct SourceCase {
  const char* name;
  const char* source;
  bool hangs;  // suspended for about 3 s mid-recording, then resumed
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class MicrophoneSound : public ::testing::TestWithParam<SourceCase> {};

TEST_P(MicrophoneSound, TheSilencesNamedAreWhereTheFileHoldsNoSound) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  const SourceCase& c = GetParam();
  auto x = XServer::start("320x240x24");
  ASSERT_TRUE(x);
  SoundServer pulse;
  ASSERT_TRUE(pulse.start(kModules));
  ASSERT_TRUE(wait_until([&] { return pulse.listening(); }, {}, 60s));
  ASSERT_TRUE(wait_until([] { return run_command({"pactl", "info"}) == 0; }, {}, 60s));
  ASSERT_TRUE(pulse.keep_prompt(c.source)) << c.source << " gave no sound";
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  util::MicChoice mic;
  mic.device = util::AudioInput{c.source, c.name, false};
  const auto started = WallClock::now();
  auto parts =
      record::ffmpeg_parts("/usr/bin/ffmpeg", {0, 0, 320, 240}, x->display, mic, output, started);
  ASSERT_TRUE(parts.sound);
  std::vector<std::unique_ptr<platform::Child>> children;
  for (auto* command : {&parts.picture, &*parts.sound}) {
    command->err = platform::ChildOutput::kInherit;
    command->end_signal = SIGKILL;
    auto child = platform::spawn_child(*command);
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  // The pictures' fragments come a fifth of a second apart: they count the recording's time.
  constexpr int kFragmentsASecond = 5;
  std::uintmax_t size = 0;
  auto seconds_of_pictures = [&](int whole, const char* what) {
    const int count = whole * kFragmentsASecond;
    int seen = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          std::error_code error;
          const auto now = std::filesystem::file_size(parts.picture_file, error);
          if (!error && now > size) {
            size = now;
            ++seen;
          }
          return seen >= count;
        },
        {}, 60s))
        << what << ": " << seen << " of " << count << " picture fragments";
  };
  seconds_of_pictures(2, "before");
  // The gap from the suspend's answer to the resume's: the sound server acts before it answers.
  std::optional<std::pair<double, double>> gap;
  double resume_asked = 0;
  double resumed_by = 0;  // the resumed sound was in the file
  if (c.hangs) {
    ASSERT_EQ(run_command({"pactl", "suspend-sink", "steady", "1"}), 0);
    const auto suspended = WallClock::now();
    seconds_of_pictures(3, "suspended");
    resume_asked = seconds(WallClock::now() - started);
    ASSERT_EQ(run_command({"pactl", "suspend-sink", "steady", "0"}), 0);
    gap.emplace(seconds(suspended - started), seconds(WallClock::now() - started));
    // The sound back in the file: its stamps, made when it was read, are on the parts' clock.
    platform::FragmentReach reach(parts.sound_file);
    std::optional<double> reached;
    EXPECT_TRUE(
        wait_until([&] { return (reached = reach.update()) && *reached > gap->second; }, {}, 60s))
        << "no sound after the resume; the file reaches " << reached.value_or(-1) << " s";
    resumed_by = seconds(WallClock::now() - started);
  }
  seconds_of_pictures(3, "after");
  const double stop = seconds(WallClock::now() - started);
  for (const auto& child : children) child->signal(SIGINT);
  // A source that sends blocks finishes its file once its next block comes: up to 2 s.
  for (const auto& child : children) {
    EXPECT_TRUE(wait_until([&] { return child->poll() == platform::ChildState::kExited; }, {}, 30s))
        << "ffmpeg " << child->pid() << " did not finish its file";
    if (child->poll() != platform::ChildState::kExited) child->kill_and_wait();
  }
  const auto joined =
      platform::join_recording(parts.picture_file, parts.sound_file, output, stop + 0.05);
  ASSERT_TRUE(joined) << joined.error().text;
  ASSERT_TRUE(joined->sound) << joined->sound_problem.value_or("");
  // The instants the test saw, on the joined file's clock.
  const double zero = joined->picture_start;
  const double end = stop - zero;
  Spans expected;
  if (gap) expected.emplace_back(gap->first - zero, gap->second - zero);

  const Spans sound = heard(output);
  ASSERT_FALSE(sound.empty());
  const Spans silent = quiet(sound, end, 0.3);
  std::printf("[%s] stop %.3f, gap%s; timeline's silences%s; file's sound%s\n", c.name, end,
              print(expected).c_str(), print(joined->silences).c_str(), print(sound).c_str());
  // The words hold against the file: each span the finish would name (1.5 s or more) is silent
  // there, and each clear silence of the file (2 s or more) is named.
  expect_each_in(joined->silences, silent, 1.5, 0.5, "named but not silent");
  expect_each_in(silent, joined->silences, 2.0, 0.5, "silent but not named");
  // The file holds what the source did: after its first sound, silence only over the gap, and
  // sound again from the resume.
  Spans after_first;
  for (const auto& span : silent) {
    if (span.first >= sound.front().first) after_first.push_back(span);
  }
  ASSERT_EQ(after_first.size(), expected.size()) << print(after_first);
  expect_each_in(expected, after_first, 0, 0.5, "the gap");
  if (gap) {
    const auto resumed = std::find_if(sound.begin(), sound.end(), [&](const auto& span) {
      return span.first > expected[0].first + 0.5;
    });
    ASSERT_NE(resumed, sound.end());
    std::printf("[%s] the sound resumes %+.3f s after the resume\n", c.name,
                resumed->first - expected[0].second);
    // Between the resume and the instant its sound was seen in the file, placed up to the
    // jitter of its stamps early, to the step of `heard`.
    EXPECT_GE(resumed->first, resume_asked - zero - kEarly) << "continuous sound from the resume";
    EXPECT_LE(resumed->first, resumed_by - zero) << "continuous sound from the resume";
  }
  // The sound ends where the join says it does, which the words stand on. How near the stop
  // that is depends on the source (a source in blocks holds back part of each) and the load.
  std::printf("[%s] the sound ends %+.3f s after the stop\n", c.name, sound.back().second - end);
  EXPECT_NEAR(sound.back().second, joined->sound_to, kEarly + kPacket)
      << "the join says its sound ends at " << joined->sound_to << " s";
}

INSTANTIATE_TEST_SUITE_P(Sources, MicrophoneSound,
                         ::testing::Values(SourceCase{"bursty", "bursty", false},
                                           SourceCase{"hung_then_resumed", "steady.monitor", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlow::test
