// The ffmpeg recorder's child: stopped by "q", killed when it ignores it, and one real recording
// with the system's ffmpeg of a private X server.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

TEST(FfmpegChild, AChildThatIgnoresQuitIsKilled) {
  platform::ChildCommand command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  auto child = platform::spawn_child(command);
  ASSERT_TRUE(child);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(record::stop_ffmpeg_child(**child, 300ms), "the encoder did not exit and was killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ((*child)->poll(), platform::ChildState::kExited);
  // Writing to a child that is gone is an error, not a signal that ends this process.
  EXPECT_FALSE((*child)->write_input("q\n"));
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
  const std::vector<std::string> args =
      record::ffmpeg_arguments(record::ffmpeg_geometry(request), x->display, {}, output);
  platform::ChildCommand command;
  command.program = "/usr/bin/ffmpeg";
  command.args = args;
  auto child = platform::spawn_child(command);
  ASSERT_TRUE(child);
  // Frames are being written once the file grows past its header.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(output) > 0; }, {}, 60s));
  EXPECT_EQ(record::stop_ffmpeg_child(**child, record::kFfmpegQuitTimeout), std::nullopt);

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
