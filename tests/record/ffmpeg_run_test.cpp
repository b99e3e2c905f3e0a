// The ffmpeg recorder's children: one that never records, stalls, fails to write or ends by
// itself; the recording, sound and writing parts and how a stop ends them; and real recordings
// with the system's ffmpeg of a private X server, without and with a microphone.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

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

TEST(FfmpegChild, AChildThatNeverRecordsIsEndedAndLeavesNoFile) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();
  const auto ready = dir.path() / "ready";
  // It ignores the stop, as an ffmpeg stuck opening its inputs does.
  auto recorder =
      record::run_ffmpeg_recorder(stub(output, "trap '' INT; echo 'cannot grab' >&2; : > '" +
                                                   ready.string() + "'; exec sleep 30"),
                                  output, {.quit_wait = 300ms, .first_frame = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, {}, 30s));
  const auto writer = (*recorder)->writer();
  ASSERT_TRUE(writer);
  const auto problem = (*recorder)->stop();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("ffmpeg had not started recording when it was stopped"))
      << *problem;
  EXPECT_TRUE(problem->ends_with(": cannot grab")) << *problem;
  EXPECT_TRUE((*recorder)->failed());
  EXPECT_FALSE((*recorder)->still_writing());
  EXPECT_FALSE(platform::process_runs(*writer));
  EXPECT_FALSE(std::filesystem::exists(output));
}

// A recording that cannot go on ends by itself as a named failure, cause first, also while
// ffmpeg still runs, and keeps what was written unless it holds no picture (which would not
// play). The watcher hears of it once, whether it ended
// before or after the watch began.
TEST(FfmpegChild, AnEndAStallAWriteErrorOrARemovedFolderEndsTheRecordingAtOnce) {
  struct Case {
    const char* what;
    std::string script;
    std::string cause;  // with $out replaced by the file's path, $dir by its folder's
    bool kept = true;
    std::chrono::milliseconds stall = 60s;  // only the stall's case waits for one
  };
  const std::vector<Case> cases{
      {"it ends by itself",
       "echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 1",
       "ffmpeg stopped recording into $out: av_interleaved_write_frame(): No space left on device",
       false},
      {"no picture after the first", std::string(kFirstPicture) + "exec sleep 30",
       "ffmpeg recorded no picture for 1.0 s", true, 1s},
      {"the disk is full",
       std::string(kFirstPicture) +
           "echo 'Last message repeated 3 times' >&2; "
           "echo '[mp4 @ 0x1] av_interleaved_write_frame(): No space left on device' >&2; "
           "echo 'Error writing trailer: No space left on device' >&2; exec sleep 30",
       "ffmpeg stopped recording into $out: [mp4 @ 0x1] av_interleaved_write_frame(): No space "
       "left on device"},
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
    auto recorder = record::run_ffmpeg_recorder(stub(output, c.script), output,
                                                {.quit_wait = 300ms, .stall = c.stall});
    ASSERT_TRUE(recorder) << c.what << ": " << recorder.error();
    const auto cause = EndCause(**recorder).wait(30s);
    ASSERT_TRUE(cause) << c.what;
    std::string expected = c.cause;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"$out", output.string()},
                                      {"$dir", output.parent_path().string()}}) {
      if (const auto at = expected.find(name); at != std::string::npos) {
        expected.replace(at, name.size(), value);
      }
    }
    EXPECT_EQ(*cause, expected) << c.what;
    const auto problem = (*recorder)->stop();
    ASSERT_TRUE(problem) << c.what;
    EXPECT_TRUE(problem->starts_with(expected)) << c.what << ": " << *problem;
    EXPECT_TRUE((*recorder)->failed()) << c.what;
    EXPECT_EQ(std::filesystem::exists(output), c.kept) << c.what;
  }
}

// A part whose CPU time grows is slow, not stalled, however long its picture count stands
// still; stopped, it is named within the stall time.
TEST(FfmpegChild, ASlowChildRecordsOnAndAStoppedOneIsNamed) {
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
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(busy); }, {}, 60s));
  EXPECT_EQ(ended.now(), std::nullopt);
  const auto writer = (*recorder)->writer();
  ASSERT_TRUE(writer);
  ::kill(writer->pid, SIGSTOP);
  const auto cause = ended.wait(60s);
  ASSERT_TRUE(cause);
  EXPECT_EQ(*cause, "ffmpeg recorded no picture for 1.0 s");
  // Stopped, it is killed: the stop returns.
  const auto problem = (*recorder)->stop();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with(*cause)) << *problem;
  EXPECT_FALSE(platform::process_runs(*writer));
}

// With sound, three processes: the screen's and the microphone's each write into a pipe and the
// writer reads both. The stop interrupts the two that record at once, kills a microphone that
// waits for its source, and lets the writer end by itself once both pipes have ended.
TEST(FfmpegChild, TheStopEndsTheRecordingPartsAndTheWriterFinishesWithWhatTheySent) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();
  const auto log = dir.path() / "writer.log";
  const auto ready = dir.path() / "ready";
  record::FfmpegParts parts;
  // The screen sends until told to stop, then its last packet.
  parts.picture = stub(output, std::string(kFirstPicture) +
                                   "trap 'echo last >&3; exit 0' INT; "
                                   "while :; do echo picture >&3; sleep 0.05; done");
  // The microphone waits for a burst that does not come, deaf to the stop.
  parts.sound = stub(output, "trap '' INT; echo sound >&3; : > '" + ready.string() +
                                 "'; while :; do sleep 1; done");
  // The writer copies both pipes to its log until they end; told to stop, it says so.
  parts.writer = stub(output, "trap 'echo interrupted >> \"" + log.string() +
                                  "\"; exit 1' INT; (cat <&3 & cat <&4; wait) > \"" + log.string() +
                                  "\"; echo finished >> \"" + log.string() + "\"; exit 0");
  auto recorder = record::run_ffmpeg_recorder(std::move(parts), output,
                                              {.quit_wait = 30s, .first_frame = 60s, .stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, {}, 60s));
  const auto writer = (*recorder)->writer();
  ASSERT_TRUE(writer);
  const auto problem = (*recorder)->stop();
  // The stub's writer writes nothing into the file.
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("ffmpeg wrote nothing in ")) << *problem;
  EXPECT_FALSE(platform::process_runs(*writer));
  std::vector<std::string> lines;
  std::istringstream text(read_text(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sound"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "last"), lines.end());
  EXPECT_EQ(lines.back(), "finished");
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "interrupted"), lines.end());
}

TEST(FfmpegChild, ProgramThatCannotStart) {
  platform::ChildCommand command;
  command.program = "/nonexistent/ffmpeg";
  EXPECT_FALSE(platform::spawn_child(command));
}

// A 320x240 private X server and a sound server with `module` loaded, an empty output file,
// and the microphone choice naming `device`: what the recordings with sound start from.
struct WithMicrophone {
  std::optional<XServer> x;
  SoundServer pulse;
  TempDir dir;
  std::filesystem::path output;
  util::MicChoice mic;

  // Fails the calling test fatally when a server does not come up.
  void start(const std::string& module, util::AudioInput device) {
    x = XServer::start("320x240x24");
    ASSERT_TRUE(x);
    ASSERT_TRUE(pulse.start({module}));
    ASSERT_TRUE(wait_until([&] { return pulse.listening(); }, {}, 60s));
    output = dir.path() / "out.mp4";
    std::ofstream(output).close();
    mic.device = std::move(device);
  }

  record::FfmpegParts parts(std::chrono::system_clock::time_point started) const {
    return record::ffmpeg_parts("/usr/bin/ffmpeg", {0, 0, 320, 240}, x->display, mic, output,
                                started);
  }
};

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
      output, {.first_frame = 60s, .stall = 60s, .start_allowance = 60});
  ASSERT_TRUE(recorder) << recorder.error();
  // Frames are being written once the file grows past its header.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(output) > 0; }, {}, 60s));
  EXPECT_EQ((*recorder)->stop(), std::nullopt);

  const auto probe = nlohmann::json::parse(command_output(
      "ffprobe -v error -show_streams -show_format -of json '" + output.string() + "'"));
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(probe["streams"][0]["width"], 160);
  EXPECT_EQ(probe["streams"][0]["height"], 120);
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
}

// With a microphone that hands over 2 s of sound at a time: both tracks are written, stamped
// from the start on one clock.
TEST(FfmpegRun, RecordsPictureAndBurstySoundUpToTheStop) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(
      setup.start("module-sine-source source_name=mic", util::AudioInput{"mic", "Sine", false}));
  const auto& output = setup.output;
  const auto started = std::chrono::system_clock::now();
  auto recorder = record::run_ffmpeg_recorder(
      setup.parts(started), output, {.first_frame = 60s, .stall = 60s, .start_allowance = 60});
  ASSERT_TRUE(recorder) << recorder.error();
  // The first fragment holds both tracks once the sound's first burst came.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(output) > 0; }, {}, 60s));
  EXPECT_EQ((*recorder)->stop(), std::nullopt);
  const double stopped =
      std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();

  const auto probe = nlohmann::json::parse(
      command_output("ffprobe -v error -show_streams -of json '" + output.string() + "'"));
  ASSERT_EQ(probe["streams"].size(), 2u);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][1]["codec_name"], "aac");
  std::istringstream times(
      command_output("ffprobe -v error -select_streams v -show_entries "
                     "packet=pts_time -of csv=p=0 '" +
                     output.string() + "'"));
  double last = -1;
  for (std::string line; std::getline(times, line);) {
    if (!line.empty()) last = std::max(last, std::stod(line));
  }
  // The pictures' stamps count from the start, on the clock the sound's stamps count on.
  EXPECT_GE(last, 0.0);
  EXPECT_LE(last, stopped);
}

// A microphone that cannot be opened ends the recording at once, named by what its part said.
TEST(FfmpegRun, AMicrophoneThatCannotOpenEndsTheRecordingNamingIt) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start("module-null-source source_name=mic",
                                      util::AudioInput{"no-such-source", "Gone", false}));
  const auto& output = setup.output;
  auto recorder = record::run_ffmpeg_recorder(setup.parts(std::chrono::system_clock::now()), output,
                                              {.first_frame = 60s, .stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  const auto cause = EndCause(**recorder).wait(60s);
  ASSERT_TRUE(cause);
  EXPECT_TRUE(cause->starts_with("ffmpeg stopped recording into " + output.string() + ": "))
      << *cause;
  EXPECT_NE(cause->find("no-such-source"), std::string::npos) << *cause;
  const auto problem = (*recorder)->stop();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with(*cause)) << *problem;
  EXPECT_TRUE((*recorder)->failed());
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
}  // namespace brimlow::test
