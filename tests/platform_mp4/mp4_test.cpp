// The MP4 layer without a display: picture conversion with its black margin, a writer that
// never got a picture leaving the path alone, and the repair of interrupted files, which cuts only
// files laid out as the recorders write them.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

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
  ASSERT_TRUE((*converter)->convert(bgrx.data(), 12, frame));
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

TEST(Mp4Conversion, TallPicturesAreConvertedWithoutSeams) {
  // 1081 rows, the last chroma row from a single row; a frame one row taller keeps a black
  // last row.
  auto converter = make_frame_converter(16, 1081);
  ASSERT_TRUE(converter);
  std::vector<std::uint8_t> bgrx(16 * 1081 * 4, 0x80);
  Yuv420Frame frame = Yuv420Frame::make(16, 1082);
  std::fill(frame.data.begin(), frame.data.end(), 0x55);
  ASSERT_TRUE((*converter)->convert(bgrx.data(), 16 * 4, frame));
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

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                static_cast<std::streamsize>(bytes.size()));
}

// A box header: a 32-bit size, or 1 and a 64-bit size after the name.
std::string box(std::uint64_t size, std::string_view type, bool large = false) {
  std::string out;
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(large ? 1 : size, 4);
  out += type;
  if (large) put(size, 8);
  return out;
}

TEST(Mp4Repair, CutsOnlyTheUnfinishedEndOfItsOwnRecordings) {
  test::TempDir dir;
  // Three seconds of pictures: a fragment a second.
  const auto source = dir.path() / "whole.mp4";
  {
    auto writer =
        make_mp4_writer({.width = 64, .height = 48, .video_bit_rate = 2'000'000, .path = source});
    ASSERT_TRUE(writer) << writer.error();
    auto frame = std::make_shared<Yuv420Frame>(Yuv420Frame::make(64, 48));
    for (int i = 0; i < 90; ++i) {
      std::fill(frame->data.begin(), frame->data.end(), static_cast<std::uint8_t>(i * 2));
      ASSERT_TRUE((*writer)->write_video(frame, i));
    }
    ASSERT_TRUE((*writer)->finish());
  }
  const std::string whole = read_all(source);
  ASSERT_GT(whole.size(), 1000u);
  ASSERT_EQ(whole.substr(4, 4), "ftyp");
  const std::size_t ftyp_size = static_cast<std::uint8_t>(whole[3]);
  const std::string zeros(100, '\0');

  enum class Expect { kUntouched, kWhole, kShorterPrefix };
  struct Case {
    const char* name;
    std::string bytes;
    Expect expect;
    std::string_view error;  // the start of the error text, for kUntouched
  };
  const Case cases[] = {
      {"text file", "twenty-five bytes of text", Expect::kUntouched, "not a recording"},
      {"empty", "", Expect::kUntouched, "not a recording"},
      {"ftyp only", whole.substr(0, ftyp_size), Expect::kUntouched, "no pictures were written"},
      {"ftyp cut", whole.substr(0, ftyp_size - 3), Expect::kUntouched, "not a recording"},
      {"not starting with ftyp", whole.substr(ftyp_size), Expect::kUntouched, "not a recording"},
      {"64-bit size below 16", whole + box(15, "free", true) + "1234567", Expect::kUntouched,
       "not a recording"},
      {"32-bit size below 8", whole + box(7, "free") + "abc", Expect::kUntouched,
       "not a recording"},
      {"a box without a name", whole + box(12, "\x01\x02\x03\x04") + "abcd", Expect::kUntouched,
       "not a recording"},
      {"cut mid-box", whole.substr(0, whole.size() - whole.size() / 5), Expect::kShorterPrefix, ""},
      {"size beyond the file", whole + box(1000, "mdat") + "only a few bytes", Expect::kWhole, ""},
      {"huge 64-bit size", whole + box(~std::uint64_t{0}, "mdat", true) + "data", Expect::kWhole,
       ""},
      {"huge 32-bit size", whole + box(0xffffffff, "moof") + "data", Expect::kWhole, ""},
      {"header cut", whole + box(100, "moof").substr(0, 6), Expect::kWhole, ""},
      {"zeros at the end", whole + zeros, Expect::kWhole, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "case.mp4";
    write_all(path, c.bytes);
    auto kept = keep_interrupted_mp4(path);
    const std::string after = read_all(path);
    switch (c.expect) {
      case Expect::kUntouched:
        ASSERT_FALSE(kept) << *kept;
        EXPECT_EQ(kept.error().rfind(c.error, 0), 0u) << kept.error();
        EXPECT_EQ(after, c.bytes);
        break;
      case Expect::kWhole:
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_NEAR(*kept, 3.0, 0.1);
        EXPECT_EQ(after, whole);
        break;
      case Expect::kShorterPrefix:
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_GE(*kept, 0.9);
        EXPECT_LT(after.size(), c.bytes.size());
        EXPECT_EQ(c.bytes.substr(0, after.size()), after);
        // What is left is whole: a second repair cuts nothing.
        ASSERT_TRUE(keep_interrupted_mp4(path));
        EXPECT_EQ(read_all(path), after);
        break;
    }
  }
}

}  // namespace
}  // namespace brimlow::platform
