// The ffmpeg recorder's child: stopped by "q", killed when it ignores it, and one real recording
// with the system's ffmpeg of a private X server.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

TEST(FfmpegChild, AChildThatIgnoresTheStopIsKilledAndItsEmptyFileIsAFailure) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();
  platform::ChildCommand command;
  command.program = "/bin/sh";
  const auto ready = dir.path() / "ready";
  command.args = {"-c", "trap '' INT; echo 'cannot grab' >&2; : > '" + ready.string() +
                            "'; exec sleep 30"};
  auto recorder = record::run_ffmpeg_recorder(command, output, 300ms);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, {}, 30s));
  const auto writer = (*recorder)->writer();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(platform::process_runs(*writer));
  const auto problem = (*recorder)->stop();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("ffmpeg wrote nothing in ")) << *problem;
  EXPECT_NE(problem->find(": cannot grab; ffmpeg did not finish within 0.3 s of the stop and was "
                          "killed"),
            std::string::npos)
      << *problem;
  EXPECT_TRUE((*recorder)->failed());
  EXPECT_FALSE(platform::process_runs(*writer));
}

TEST(FfmpegChild, AChildThatEndsByItselfIsReportedWithItsLastWords) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 1"};
  auto recorder = record::run_ffmpeg_recorder(command, output);
  ASSERT_TRUE(recorder) << recorder.error();
  std::mutex mutex;
  std::optional<std::string> cause;
  (*recorder)->watch([&](const std::string& text) {
    std::lock_guard lock(mutex);
    cause = text;
  });
  // Told once, whether it ended before or after the watch began.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return cause.has_value();
  }, {}, 30s));
  const std::string expected = "ffmpeg stopped recording into " + output.string() +
                               ": av_interleaved_write_frame(): No space left on device";
  EXPECT_EQ(*cause, expected);
  EXPECT_EQ((*recorder)->stop(), expected);
  EXPECT_TRUE((*recorder)->failed());
}

TEST(FfmpegChild, ProgramThatCannotStart) {
  platform::ChildCommand command;
  command.program = "/nonexistent/ffmpeg";
  EXPECT_FALSE(platform::spawn_child(command));
}

TEST(FfmpegRun, RecordsAPlayableMp4OfTheArea) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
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
  platform::ChildCommand command;
  command.program = "/usr/bin/ffmpeg";
  command.args = record::ffmpeg_arguments(record::ffmpeg_geometry(request), x->display, {}, output,
                                          std::chrono::system_clock::now());
  auto recorder = record::run_ffmpeg_recorder(command, output);
  ASSERT_TRUE(recorder) << recorder.error();
  // Frames are being written once the file grows past its header.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(output) > 0; }, {}, 60s));
  const auto problem = (*recorder)->stop();
  // A loaded machine may start ffmpeg late; what counts is that the file is whole.
  if (problem) {
    EXPECT_NE(problem->find("ffmpeg wrote only"), std::string::npos) << *problem;
  }

  const auto probe = nlohmann::json::parse(command_output(
      "ffprobe -v error -show_streams -show_format -of json '" + output.string() + "'"));
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(probe["streams"][0]["width"], 160);
  EXPECT_EQ(probe["streams"][0]["height"], 120);
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
}

}  // namespace
}  // namespace brimlow::test
