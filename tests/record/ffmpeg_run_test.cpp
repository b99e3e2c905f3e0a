// The ffmpeg recorder's children: stand-ins that never record, leave children behind, stand
// still, fail to write or end by itself; and real recordings with the system's ffmpeg of a
// private X server, without and with a microphone, through the faults of each part.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

// A stand-in for ffmpeg run by /bin/sh: `script` runs with $out naming the output file.
platform::ChildCommand stub(const std::filesystem::path& output, const std::string& script) {
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "out=\"$0\"; " + script, output.string()};
  return command;
}

constexpr const char* kFirstPicture =
    "printf 'frame=1\\nout_time_us=33000\\nprogress=continue\\n'; ";

// What a recorder says ended its recording by itself, as its watcher thread says it.
class EndCause {
 public:
  explicit EndCause(record::Recorder& recorder) {
    recorder.watch([said = said_](const std::string& text) {
      std::lock_guard lock(said->mutex);
      said->text = text;
    });
  }
  std::optional<std::string> now() const {
    std::lock_guard lock(said_->mutex);
    return said_->text;
  }
  // Once said, or none when nothing was within `limit`.
  std::optional<std::string> wait(std::chrono::milliseconds limit) const {
    std::optional<std::string> text;
    wait_until([&] { return (text = now()).has_value(); }, {}, limit);
    return text;
  }

 private:
  struct Said {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<Said> said_ = std::make_shared<Said>();
};

// What a recorder tells the user while it runs.
class Told {
 public:
  explicit Told(record::Recorder& recorder) {
    recorder.tell([said = said_](const std::string& text) {
      std::lock_guard lock(said->mutex);
      said->texts.push_back(text);
    });
  }
  std::vector<std::string> now() const {
    std::lock_guard lock(said_->mutex);
    return said_->texts;
  }
  // The first notice that starts with `start`, once told, or none within `limit`.
  std::optional<std::string> wait(std::string_view start, std::chrono::milliseconds limit) const {
    std::optional<std::string> found;
    wait_until(
        [&] {
          for (const auto& text : now()) {
            if (text.starts_with(start)) found = text;
          }
          return found.has_value();
        },
        {}, limit);
    return found;
  }

 private:
  struct Said {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Said> said_ = std::make_shared<Said>();
};

// A script at the configured path that never records, deaf to the stop, with children of its
// own: the stop ends it and all it started, and leaves no file.
TEST(FfmpegChild, AScriptThatNeverRecordsIsEndedWithAllItStartedAndLeavesNoFile) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();
  const auto pids = dir.path() / "pids";
  const std::string child = "(trap '' INT TERM; exec sleep 300) & echo $! >> '" + pids.string() + "'; ";
  auto recorder = record::run_ffmpeg_recorder(
      stub(output, "trap '' INT TERM; echo 'cannot grab' >&2; " + child + child + "wait"), output,
      {.quit_wait = 300ms});
  ASSERT_TRUE(recorder) << recorder.error();
  std::vector<pid_t> started;
  ASSERT_TRUE(wait_until(
      [&] {
        std::istringstream text(read_text(pids));
        started.clear();
        for (pid_t pid; text >> pid;) started.push_back(pid);
        return started.size() == 2;
      },
      {}, 30s));
  const auto processes = (*recorder)->processes();
  ASSERT_EQ(processes.size(), 1u);
  const auto problem = (*recorder)->stop();
  EXPECT_EQ(problem, "the screen could not be recorded");
  EXPECT_TRUE((*recorder)->failed());
  EXPECT_FALSE((*recorder)->still_writing());
  EXPECT_FALSE(platform::process_runs(processes.front()));
  for (const pid_t pid : started) {
    EXPECT_TRUE(wait_until([&] { return !platform::process_start_time(pid); }, {}, 10s))
        << "process " << pid << " that the script started still runs";
  }
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A recording that cannot go on ends by itself as a failure named in plain words, also while
// ffmpeg still runs, and keeps what was written unless it holds no picture (which would not
// play). The watcher hears of it once, whether it ended before or after the watch began.
TEST(FfmpegChild, AnEndAWriteErrorOrARemovedFolderEndsTheRecordingAtOnce) {
  struct Case {
    const char* what;
    std::string script;
    std::string cause;  // with $dir replaced by the file's folder
    bool kept = true;
  };
  const std::vector<Case> cases{
      {"it ends by itself, the disk full",
       "echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 1",
       "the disk is full", false},
      {"it ends by itself", "echo 'Cannot open display :99' >&2; exit 1",
       "the screen recording stopped unexpectedly", false},
      {"the disk is full while it runs",
       std::string(kFirstPicture) +
           "echo 'Last message repeated 3 times' >&2; "
           "echo '[mp4 @ 0x1] av_interleaved_write_frame(): No space left on device' >&2; "
           "echo 'Error writing trailer: No space left on device' >&2; exec sleep 30",
       "the disk is full"},
      {"the save folder is removed",
       std::string(kFirstPicture) +
           "mv \"$(dirname \"$out\")\" \"$(dirname \"$out\").gone\"; exec sleep 30",
       "the save folder $dir was removed while recording", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto output = dir.path() / "shots" / "out.mp4";
    std::filesystem::create_directories(output.parent_path());
    std::ofstream(output) << "kept";
    auto recorder =
        record::run_ffmpeg_recorder(stub(output, c.script), output, {.quit_wait = 300ms});
    ASSERT_TRUE(recorder) << c.what << ": " << recorder.error();
    const auto cause = EndCause(**recorder).wait(30s);
    ASSERT_TRUE(cause) << c.what;
    std::string expected = c.cause;
    if (const auto at = expected.find("$dir"); at != std::string::npos) {
      expected.replace(at, 4, output.parent_path().string());
    }
    EXPECT_EQ(*cause, expected) << c.what;
    const auto problem = (*recorder)->stop();
    ASSERT_TRUE(problem) << c.what;
    EXPECT_TRUE(problem->starts_with(expected)) << c.what << ": " << *problem;
    EXPECT_EQ(problem->find("ffmpeg"), std::string::npos) << c.what << ": " << *problem;
    EXPECT_TRUE((*recorder)->failed()) << c.what;
    EXPECT_EQ(std::filesystem::exists(output), c.kept) << c.what;
  }
}

// A part whose CPU time grows is slow, not stalled, however long its picture count stands
// still. One that stands still is told while the recording runs, and the recording goes on
// until the stop, which kills it.
TEST(FfmpegChild, ASlowChildRecordsOnAndAStoppedOneIsToldWhileItRuns) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output) << "kept";
  const auto busy = dir.path() / "busy";
  // Works without a new picture for three stall times, then keeps working.
  auto recorder = record::run_ffmpeg_recorder(
      stub(output, std::string(kFirstPicture) +
                       "read up rest </proc/uptime; end=$((${up%.*} + 4)); "
                       "while read up rest </proc/uptime && [ ${up%.*} -lt $end ]; do :; done; "
                       ": > '" +
                       busy.string() + "'; while :; do :; done"),
      output, {.quit_wait = 300ms, .stall = 1s});
  ASSERT_TRUE(recorder) << recorder.error();
  const EndCause ended(**recorder);
  const Told told(**recorder);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(busy); }, {}, 60s));
  EXPECT_EQ(told.now(), std::vector<std::string>{});
  const auto processes = (*recorder)->processes();
  ASSERT_EQ(processes.size(), 1u);
  ::kill(processes.front().pid, SIGSTOP);
  const auto notice = told.wait("The screen recording has stood still for 1 s", 60s);
  EXPECT_TRUE(notice) << ::testing::PrintToString(told.now());
  EXPECT_EQ(ended.now(), std::nullopt);
  // The stand-in writes no video: only that the stop ends it is of interest here.
  (void)(*recorder)->stop();
  EXPECT_FALSE(platform::process_runs(processes.front()));
}

TEST(FfmpegChild, ProgramThatCannotStart) {
  platform::ChildCommand command;
  command.program = "/nonexistent/ffmpeg";
  EXPECT_FALSE(platform::spawn_child(command));
}

// Sources: "mic" hands over 2 s of a tone at a time (bursty), "steady.monitor" sound (silence)
// as it happens, in real time, as a microphone does.
const std::vector<std::string> kSources{"module-sine-source source_name=mic rate=48000",
                                        "module-null-sink sink_name=steady rate=48000"};
const util::AudioInput kBursty{"mic", "Sine", false};
const util::AudioInput kSteady{"steady.monitor", "Steady", false};

// A 320x240 private X server and a sound server with `modules` loaded, an empty output file,
// and the microphone choice naming `device`: what the recordings with sound start from.
struct WithMicrophone {
  std::optional<XServer> x;
  SoundServer pulse;
  TempDir dir;
  std::filesystem::path output;
  util::MicChoice mic;

  // Fails the calling test fatally when a server does not come up.
  void start(const std::vector<std::string>& modules, util::AudioInput device) {
    x = XServer::start("320x240x24");
    ASSERT_TRUE(x);
    ASSERT_TRUE(pulse.start(modules));
    ASSERT_TRUE(wait_until([&] { return pulse.listening(); }, {}, 60s));
    ASSERT_TRUE(wait_until([] { return run_command({"pactl", "info"}) == 0; }, {}, 60s));
    ASSERT_TRUE(pulse.keep_prompt(device.id)) << device.id << " gave no sound";
    output = dir.path() / "out.mp4";
    std::ofstream(output).close();
    mic.device = std::move(device);
  }

  record::FfmpegParts parts(std::chrono::system_clock::time_point started) const {
    return record::ffmpeg_parts("/usr/bin/ffmpeg", {0, 0, 320, 240}, x->display, mic, output,
                                started);
  }
};

// The first packet's stamp of the file's video ("v") or sound ("a") stream, seconds.
std::optional<double> first_stamp(const std::filesystem::path& file, const char* stream) {
  std::istringstream times(command_output(std::string("ffprobe -v error -select_streams ") +
                                          stream +
                                          " -show_entries packet=pts_time -of csv=p=0 '" +
                                          file.string() + "' | head -n1"));
  std::string line;
  if (!std::getline(times, line) || line.empty()) return std::nullopt;
  return std::stod(line);
}

TEST(FfmpegRun, RecordsAPlayableMp4OfTheArea) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  auto x = XServer::start("640x480x24");
  ASSERT_TRUE(x);
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();

  record::RecordRequest request;
  request.monitor.scale = 1;
  request.x = 8;
  request.y = 8;
  request.width = 161;  // recorded as 160
  request.height = 120;
  // However slow the machine, the test's own time is the limit.
  auto recorder = record::run_ffmpeg_recorder(
      record::ffmpeg_parts("/usr/bin/ffmpeg", record::ffmpeg_geometry(request), x->display, {},
                           output, std::chrono::system_clock::now()),
      output, {.stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  // Frames are being written once the file grows past its header.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(output) > 0; }, {}, 60s));
  const auto problem = (*recorder)->stop();
  EXPECT_FALSE((*recorder)->failed()) << problem.value_or("");

  const auto probe = nlohmann::json::parse(command_output(
      "ffprobe -v error -show_streams -show_format -of json '" + output.string() + "'"));
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(probe["streams"][0]["width"], 160);
  EXPECT_EQ(probe["streams"][0]["height"], 120);
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
}

// The sound keeps its place against the pictures: a microphone that starts well after the first
// pictures is heard that late in the joined file, not from its start (as it would be if each
// part's stamps began at 0).
TEST(FfmpegRun, TheSoundKeepsItsPlaceAgainstThePictures) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start(kSources, kSteady));
  const auto& output = setup.output;
  auto parts = setup.parts(std::chrono::system_clock::now());
  // The microphone's ffmpeg starts a second after the picture file got its first fragment (a
  // second of pictures), whatever the load.
  platform::ChildCommand late;
  late.program = "/bin/sh";
  late.args = {"-c", "while [ ! -s \"$0\" ]; do sleep 0.05; done; sleep 1; exec /usr/bin/ffmpeg \"$@\"",
               parts.picture_file.string()};
  late.args.insert(late.args.end(), parts.sound->args.begin(), parts.sound->args.end());
  parts.sound = late;
  const auto sound_file = parts.sound_file;
  auto recorder = record::run_ffmpeg_recorder(std::move(parts), output, {.stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::file_size(sound_file, error) > 0 && !error;
      },
      {}, 60s))
      << "the microphone's file never got its first fragment";
  const auto problem = (*recorder)->stop();
  EXPECT_FALSE((*recorder)->failed()) << problem.value_or("");
  const auto video = first_stamp(output, "v");
  const auto audio = first_stamp(output, "a");
  ASSERT_TRUE(video && audio) << problem.value_or("");
  EXPECT_GE(*audio - *video, 1.5) << "video " << *video << ", audio " << *audio;
  const auto content = platform::probe_video(output);
  ASSERT_TRUE(content);
  EXPECT_LT(*audio - *video, content->seconds);
}

// Each part's faults cost at most what that part records: the pictures go on through anything
// the microphone does, a stopped picture part is told while the recording runs, and a killed
// one ends the recording with what it wrote. Every file plays; no part or process is left.
enum class Fault { kNone, kSuspendedSource, kMicStopped, kMicKilled, kPictureStopped, kPictureKilled };

struct FaultCase {
  const char* name;
  Fault fault;
  const char* notice;      // told while it runs; empty: nothing told
  const char* problem;     // part of what the stop says; empty: nothing of the sound; "any"
  bool sound;              // the file has a sound track
  bool failed = false;
  bool bursty = false;     // the source hands over its sound in bursts
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FfmpegFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FfmpegFaults, ThePictureKeepsWhatItsOwnPartRecorded) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  const FaultCase& c = GetParam();
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start(kSources, c.bursty ? kBursty : kSteady));
  if (c.fault == Fault::kSuspendedSource) {
    ASSERT_EQ(run_command({"pactl", "suspend-source", setup.mic.device->id, "1"}), 0);
  }
  const auto& output = setup.output;
  auto parts = setup.parts(std::chrono::system_clock::now());
  const auto picture_file = parts.picture_file;
  const auto sound_file = parts.sound_file;
  // Longer than the sine source's bursts (2 s): only a real stand-still is told.
  auto recorder = record::run_ffmpeg_recorder(std::move(parts), output, {.stall = 3s});
  ASSERT_TRUE(recorder) << recorder.error();
  const Told told(**recorder);
  const EndCause ended(**recorder);
  const auto processes = (*recorder)->processes();
  ASSERT_EQ(processes.size(), 2u);
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::file_size(picture_file, error) > 0 && !error;
      },
      {}, 60s))
      << "no picture fragment";
  if (c.fault != Fault::kSuspendedSource) {
    // Some sound first, for a fault to cut.
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(sound_file, error) > 0 && !error;
        },
        {}, 60s))
        << "no sound fragment";
  }
  const pid_t picture = processes[0].pid;
  const pid_t sound = processes[1].pid;
  switch (c.fault) {
    case Fault::kNone:
    case Fault::kSuspendedSource: break;
    case Fault::kMicStopped: ::kill(sound, SIGSTOP); break;
    case Fault::kMicKilled: ::kill(sound, SIGKILL); break;
    case Fault::kPictureStopped: ::kill(picture, SIGSTOP); break;
    case Fault::kPictureKilled: ::kill(picture, SIGKILL); break;
  }
  if (*c.notice) {
    EXPECT_TRUE(told.wait(c.notice, 60s)) << ::testing::PrintToString(told.now());
  }
  if (c.fault == Fault::kPictureKilled) {
    EXPECT_TRUE(ended.wait(60s));
  }
  if (c.fault == Fault::kMicStopped) ::kill(sound, SIGCONT);
  if (c.fault != Fault::kPictureStopped && c.fault != Fault::kPictureKilled) {
    // The pictures go on after the microphone's fault: two more fragments (about 2 s, longer
    // than a gap the finish reports) reach their file.
    std::error_code error;
    auto size = std::filesystem::file_size(picture_file, error);
    int fragments = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          std::error_code now_error;
          const auto now = std::filesystem::file_size(picture_file, now_error);
          if (!now_error && now > size) {
            size = now;
            ++fragments;
          }
          return fragments >= 2;
        },
        {}, 60s))
        << "no pictures after the fault";
  }
  const auto problem = (*recorder)->stop();
  if (std::string_view(c.problem) == "any") {
    // What the sound lacks depends on whether the sound server kept it meanwhile.
  } else if (*c.problem) {
    ASSERT_TRUE(problem) << c.name;
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
  } else if (problem) {
    EXPECT_EQ(problem->find("microphone"), std::string::npos) << *problem;
  }
  if (problem) {
    EXPECT_EQ(problem->find("ffmpeg"), std::string::npos) << *problem;
  }
  EXPECT_EQ((*recorder)->failed(), c.failed) << problem.value_or("");
  const auto content = platform::probe_video(output);
  ASSERT_TRUE(content) << content.error();
  EXPECT_GT(content->frames, 0u);
  EXPECT_EQ(content->audio, c.sound);
  for (const auto& id : processes) EXPECT_FALSE(platform::process_runs(id));
  EXPECT_FALSE(std::filesystem::exists(picture_file));
  EXPECT_FALSE(std::filesystem::exists(sound_file));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FfmpegFaults,
    ::testing::Values(
        FaultCase{"steady", Fault::kNone, "", "", true},
        // A burst's stamps say where its sound belongs only roughly: what the end lacks varies.
        FaultCase{"bursty", Fault::kNone, "", "any", true, false, true},
        FaultCase{"suspended_source", Fault::kSuspendedSource,
                  "The microphone has sent no sound for 3 s", "no sound: the microphone sent none",
                  false, false, true},
        FaultCase{"mic_stopped", Fault::kMicStopped, "The microphone has sent no sound for 3 s",
                  "any", true},
        FaultCase{"mic_killed", Fault::kMicKilled, "The microphone stopped at ",
                  "the microphone was silent from ", true},
        FaultCase{"picture_stopped", Fault::kPictureStopped,
                  "The screen recording has stood still for 3 s",
                  "the screen recording stood still from ", true},
        FaultCase{"picture_killed", Fault::kPictureKilled, "",
                  "the screen recording stopped unexpectedly", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlow::test
