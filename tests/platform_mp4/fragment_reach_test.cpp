// How far a fragmented MP4 reaches, read from its boxes while it grows: files laid out as the
// recorder's parts (ffmpeg's fragments, stamps moved by an edit list) against ffprobe's account
// of their packets.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/mp4/fragment_reach.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

// The end of the last packet of the file's only stream, as ffprobe reads it (seconds).
double last_packet_end(const std::filesystem::path& file) {
  std::istringstream lines(test::command_output(
      "ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 '" + file.string() +
      "'"));
  double end = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.find("N/A") != std::string::npos) continue;
    end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
  }
  return end;
}

TEST(FragmentReach, FollowsAGrowingFileToWherePlayersReadItsLastPacketEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> input;  // ffmpeg's input and codec options
  };
  const std::vector<Case> cases{
      {"sound",
       {"-t", "3", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac"}},
      {"pictures",
       {"-t", "3", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-c:v", "libx264", "-tune",
        "zerolatency", "-pix_fmt", "yuv420p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto whole = dir.path() / "whole.mp4";
    // As the recorder's parts: stamps kept and moved to start 4.357 s in, fragments of 0.25 s.
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-itsoffset", "4.357"};
    argv.insert(argv.end(), c.input.begin(), c.input.end());
    for (const char* arg :
         {"-copyts", "-flush_packets", "1", "-movflags",
          "frag_keyframe+delay_moov+default_base_moof", "-frag_duration", "250000"}) {
      argv.emplace_back(arg);
    }
    argv.push_back(whole.string());
    ASSERT_EQ(test::run_command(argv), 0);
    std::ifstream in(whole, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const double expected = last_packet_end(whole);
    // ffprobe gives the last sound packet a whole packet's length; the fragment says what it
    // holds (the encoder's last packet is shorter).
    const double within = 0.025;
    ASSERT_GT(expected, 7.0);

    // The file as a writer leaves it on the way: never past its end, never going back.
    const auto growing = dir.path() / "growing.mp4";
    FragmentReach reach(growing);
    EXPECT_FALSE(reach.update()) << "before the file is there";
    std::optional<double> last;
    for (std::size_t length = 0; length <= bytes.size(); length += 997) {
      std::ofstream(growing, std::ios::binary | std::ios::trunc) << bytes.substr(0, length);
      const auto now = reach.update();
      if (last) {
        ASSERT_TRUE(now);
        EXPECT_GE(*now, *last);
      }
      if (now) {
        EXPECT_LE(*now, expected + within);
      }
      last = now;
    }
    std::ofstream(growing, std::ios::binary | std::ios::trunc) << bytes;
    const auto end = reach.update();
    ASSERT_TRUE(end);
    EXPECT_NEAR(*end, expected, within);
    // Read at once from the start, too.
    EXPECT_NEAR(FragmentReach(whole).update().value_or(0), expected, within);
  }
}

TEST(FragmentReach, AFileThatIsNoFragmentedMp4ReachesNowhere) {
  test::TempDir dir;
  const auto file = dir.path() / "text.mp4";
  std::ofstream(file) << std::string(4096, 'x');
  EXPECT_FALSE(FragmentReach(file).update());
  const auto empty = dir.path() / "empty.mp4";
  std::ofstream(empty).close();
  EXPECT_FALSE(FragmentReach(empty).update());
}

}  // namespace
}  // namespace brimlow::platform
