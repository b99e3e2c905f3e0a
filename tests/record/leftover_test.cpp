// The next start after a program that died while recording: the recorder the mark names is ended
// and waited for before its file is touched, and a file that any other process still writes is
// left as it is. A shell script stands in for the recorder: on SIGINT it writes the rest of the
// box it had begun, as ffmpeg finishes its file.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/recording.hpp"
#include "shell/app.hpp"
#include "support/test_servers.hpp"

extern char** environ;

namespace brimlow {
namespace {

using test::TempDir;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in recorder appending to `file`, reaped as soon as it ends (a zombie would still count
// as running).
class StandIn {
 public:
  explicit StandIn(const std::filesystem::path& file) {
    const std::string script =
        "exec 3>>\"$1\"; trap 'printf 0123456789ab >&3; exit 0' INT; "
        "echo ready > \"$1.ready\"; while :; do sleep 0.01; done";
    const std::string path = file.string();
    // A sign left by an earlier stand-in would not say that this one has the file open.
    std::filesystem::remove(path + ".ready");
    const char* argv[] = {"sh", "-c", script.c_str(), "sh", path.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return;
    }
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
    });
    test::wait_until([&] { return std::filesystem::exists(path + ".ready"); });
  }
  ~StandIn() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  platform::ProcessId id() const {
    return {pid_, platform::process_start_time(pid_).value_or(0)};
  }

 private:
  pid_t pid_ = 0;
  std::atomic<bool> ended_{false};
  std::thread reaper_;
};

TEST(RecordLeftover, TheMarkedRecorderFinishesFirstAndNoOtherWriterHasItsFileCut) {
  TempDir dir;
  // Two seconds of pictures, then the start of a box whose rest the stand-in writes when it is
  // ended: cut before it finished, the file would end in 12 stray bytes.
  const auto made = dir.path() / "made.mp4";
  {
    auto writer = platform::make_mp4_writer(
        {.width = 64, .height = 48, .video_bit_rate = 1'000'000, .path = made});
    ASSERT_TRUE(writer) << writer.error();
    auto frame = std::make_shared<platform::Yuv420Frame>(platform::Yuv420Frame::make(64, 48));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE((*writer)->write_video(frame, i));
    ASSERT_TRUE((*writer)->finish());
  }
  const std::string whole = read_all(made);
  const std::string box_start = std::string("\0\0\0\x18" "free", 8) + "abcd";
  const std::string finished = whole + box_start + "0123456789ab";

  struct Case {
    const char* what;
    bool named;           // the mark names the stand-in as the recording's writer
    std::string expected;  // the file afterwards
  };
  const Case cases[] = {
      {"the marked recorder is ended and waited for", true, finished},
      {"a writer the mark does not name keeps its file uncut", false, whole + box_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.path() / "recording.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole << box_start;
    StandIn writer(file);
    ASSERT_NE(writer.id().start_time, 0u);
    shell::MemoryApp app(dir.path() / "config");
    std::filesystem::create_directories(dir.path() / "config");
    record::remember_recording(
        app, file,
        c.named ? std::vector<platform::ProcessId>{writer.id()} : std::vector<platform::ProcessId>{});

    record::keep_interrupted_recording(app);

    EXPECT_EQ(platform::process_runs(writer.id()), !c.named);
    EXPECT_EQ(read_all(file), c.expected);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "recording-in-progress"));
  }
}

// A file the dead program's recorder left without a picture that plays is no recording: it goes.
TEST(RecordLeftover, AFileWithoutPictureIsRemoved) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a video", std::string("\0\0\0\x10"
                                  "ftypisom",
                                  12) +
                          "junk"},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    const auto file = dir.path() / "recording.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    shell::MemoryApp app(dir.path() / "config");
    record::remember_recording(app, file);
    record::keep_interrupted_recording(app);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "recording-in-progress"));
  }
}

// A recording with sound keeps its picture and its sound apart until the stop joins them. After a
// kill of the program (and of its ffmpeg processes, which leaves each file cut mid-fragment), the
// next start cuts each part to what plays, joins them into the recording and removes them.
TEST(RecordLeftover, PartsLeftByAKilledRecordingAreJoinedIntoOnePlayableFile) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  const auto file = dir.path() / "recording.mp4";
  std::ofstream(file).close();
  const auto picture = dir.path() / ".recording.mp4.picture.mp4";
  const auto sound = dir.path() / ".recording.mp4.sound.mp4";
  // Written as the recorder's parts are: fragmented, stamped a moment after a common zero; then
  // cut off mid-way as a kill leaves them.
  const auto make = [](const std::string& input, const std::string& codec,
                       const std::filesystem::path& out) {
    return test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", input, "-t", "3",
                              "-output_ts_offset", "0.4", "-c:" + codec.substr(0, 1), codec.substr(2),
                              "-movflags", "frag_keyframe+delay_moov+default_base_moof",
                              "-frag_duration", "500000", out.string()});
  };
  ASSERT_EQ(make("testsrc=size=64x48:rate=30", "v:libx264", picture), 0);
  ASSERT_EQ(make("sine=frequency=440:sample_rate=48000", "a:aac", sound), 0);
  for (const auto& part : {picture, sound}) {
    std::filesystem::resize_file(part, std::filesystem::file_size(part) - 700);
  }
  shell::MemoryApp app(dir.path() / "config");
  record::remember_recording(app, file, {}, {picture, sound});

  record::keep_interrupted_recording(app);

  const auto content = platform::probe_video(file);
  ASSERT_TRUE(content) << content.error();
  EXPECT_GT(content->frames, 30u);
  EXPECT_TRUE(content->audio);
  EXPECT_GT(content->audio_seconds, 1.0);
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_FALSE(std::filesystem::exists(sound));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "recording-in-progress"));
}

}  // namespace
}  // namespace brimlow
