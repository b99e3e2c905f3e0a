// The MP4 layer without a display: picture conversion with its black margin, and a writer that
// never got a picture leaving the path alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/mp4/mp4.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

TEST(Mp4Conversion, PutsThePictureTopLeftAndBlackensTheRest) {
  // 3x3 red (BGRX) into a 6x4 frame: rows and columns the grab does not reach are black.
  auto converter = make_frame_converter(3, 3);
  ASSERT_TRUE(converter);
  std::vector<std::uint8_t> bgrx(3 * 3 * 4);
  for (std::size_t i = 0; i < bgrx.size(); i += 4) bgrx[i + 2] = 255;
  Yuv420Frame frame = Yuv420Frame::make(6, 4);
  std::fill(frame.data.begin(), frame.data.end(), 0x55);
  (*converter)->convert(bgrx.data(), 12, frame);
  // Red in limited-range BT.601: Y 81, U 90, V 240 (within rounding); black: Y 16, U = V = 128.
  EXPECT_NEAR(frame.y()[0], 81, 3);
  EXPECT_NEAR(frame.y()[2 * frame.y_stride + 2], 81, 3);
  EXPECT_EQ(frame.y()[3], 16);
  EXPECT_EQ(frame.y()[5], 16);
  EXPECT_EQ(frame.y()[3 * frame.y_stride + 0], 16);
  EXPECT_NEAR(frame.u()[0], 90, 4);
  EXPECT_NEAR(frame.v()[0], 240, 4);
  EXPECT_EQ(frame.u()[2], 128);  // chroma column 2 is beyond ceil(3 / 2)
  EXPECT_EQ(frame.v()[2], 128);
  EXPECT_EQ(frame.u()[frame.c_stride + 2], 128);
}

TEST(Mp4Conversion, TallPicturesAreConvertedInBandsWithoutSeams) {
  // 1081 rows: two bands, the last one odd; a frame one row taller keeps a black last row.
  auto converter = make_frame_converter(16, 1081);
  ASSERT_TRUE(converter);
  std::vector<std::uint8_t> bgrx(16 * 1081 * 4, 0x80);
  Yuv420Frame frame = Yuv420Frame::make(16, 1082);
  std::fill(frame.data.begin(), frame.data.end(), 0x55);
  (*converter)->convert(bgrx.data(), 16 * 4, frame);
  const std::uint8_t grey = frame.y()[0];
  for (std::uint32_t row = 0; row < 1081; ++row) {
    for (std::uint32_t column = 0; column < 16; ++column) {
      ASSERT_EQ(frame.y()[row * frame.y_stride + column], grey) << row << "," << column;
    }
  }
  EXPECT_EQ(frame.y()[1081 * frame.y_stride], 16);
  for (std::uint32_t row = 0; row < 541; ++row) {
    ASSERT_EQ(frame.u()[row * frame.c_stride], 128) << row;
    ASSERT_EQ(frame.v()[row * frame.c_stride + 7], 128) << row;
  }
}

TEST(Mp4Writer, RefusesOddSizesAndLeavesTheFileAloneWithoutPictures) {
  test::TempDir dir;
  const auto path = dir.path() / "kept.mp4";
  std::ofstream(path) << "someone else's";
  EXPECT_FALSE(
      make_mp4_writer({.width = 201, .height = 100, .video_bit_rate = 2'000'000, .path = path}));
  auto writer = make_mp4_writer(
      {.width = 64, .height = 48, .video_bit_rate = 2'000'000, .audio = true, .path = path});
  ASSERT_TRUE(writer) << writer.error();
  const std::uint8_t pcm[64] = {};
  ASSERT_TRUE((*writer)->write_audio(pcm));
  EXPECT_TRUE((*writer)->finish());
  EXPECT_FALSE((*writer)->file_opened());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
}

TEST(Mp4Writer, SoundKeepsItsLengthWhenPicturesArriveBetweenItsPieces) {
  // Three seconds of pictures, each followed by its 33 ms of sound: both tracks last 3 s.
  test::TempDir dir;
  const auto path = dir.path() / "av.mp4";
  auto writer = make_mp4_writer(
      {.width = 64, .height = 48, .video_bit_rate = 2'000'000, .audio = true, .path = path});
  ASSERT_TRUE(writer) << writer.error();
  auto frame = std::make_shared<Yuv420Frame>(Yuv420Frame::make(64, 48));
  std::vector<std::uint8_t> sound(6'400, 0x10);
  for (int i = 0; i < 90; ++i) {
    ASSERT_TRUE((*writer)->write_video(frame, i));
    ASSERT_TRUE((*writer)->write_audio(sound));
  }
  ASSERT_TRUE((*writer)->finish());
  // Decoded, not probed: a padded frame keeps its time stamps but plays longer.
  const auto decoded = dir.path() / "sound.raw";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0:a", "-ac",
                               "1", "-f", "s16le", decoded.string()}),
            0);
  const double seconds = static_cast<double>(std::filesystem::file_size(decoded)) / 2 / 48'000;
  EXPECT_NEAR(seconds, 3.0, 0.05);
}

TEST(Mp4Writer, NamesThatLookLikeProtocolsStayFiles) {
  test::TempDir dir;
  std::filesystem::current_path(dir.path());
  // Relative on purpose: "pipe:1" would be standard output to the libraries.
  auto writer =
      make_mp4_writer({.width = 64, .height = 48, .video_bit_rate = 2'000'000, .path = "pipe:1"});
  ASSERT_TRUE(writer) << writer.error();
  auto frame = std::make_shared<Yuv420Frame>(Yuv420Frame::make(64, 48));
  std::fill(frame->data.begin(), frame->data.end(), 128);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*writer)->write_video(frame, i));
  ASSERT_TRUE((*writer)->finish());
  EXPECT_GT(std::filesystem::file_size(dir.path() / "pipe:1"), 0u);
}

}  // namespace
}  // namespace brimlow::platform
