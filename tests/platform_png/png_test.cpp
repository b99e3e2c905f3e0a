// PNG writer and reader: what the writer makes, libpng reads back pixel for pixel, whatever the
// row filter, the strip count, the row padding or the content; bad input is refused.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/png/png.hpp"
#include "platform/png/png_writer_settings.hpp"

namespace brimlow::platform {
namespace {

using png_writer::RowFilter;
using png_writer::WriterSettings;

// The three contents give deflate and the row filters very different input: random, a single
// colour, and structured.
enum class Content { kNoise, kFlat, kScreenLike };

// Rows of `stride` bytes; the padding after each row holds bytes the writer must not use.
std::vector<std::uint8_t> make_image(std::uint32_t width, std::uint32_t height, std::size_t stride,
                                     Content content) {
  // The padding keeps 0xEE, so any padding byte that leaked into the image would make the decode
  // differ from `expected`.
  std::vector<std::uint8_t> pixels(stride * height, 0xEE);
  // Seeded from the size, so each image is the same on every run.
  std::mt19937 random(width * 31 + height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[y * stride + x * 4];
      switch (content) {
        case Content::kNoise:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(random());
          break;
        case Content::kFlat: p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255; break;
        case Content::kScreenLike:  // bands, a gradient and some "text"
          // Red steps every 16 rows, green runs left to right across the width, blue is mostly 230
          // with scattered zeros, and every third row has alpha 128.
          p[0] = static_cast<std::uint8_t>((y / 16) * 40);
          p[1] = static_cast<std::uint8_t>(x * 255 / width);
          p[2] = (x * 7 + y * 3) % 11 == 0 ? 0 : 230;
          p[3] = static_cast<std::uint8_t>(y % 3 == 0 ? 128 : 255);
          break;
      }
    }
  }
  return pixels;
}

// PNG stores chunk lengths and CRCs as four bytes, most significant first.
std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Drops each row's padding, which gives the layout the decoder returns.
std::vector<std::uint8_t> packed(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                 std::uint32_t height, std::size_t stride) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < height; ++y) {
    out.insert(out.end(), pixels.begin() + y * stride, pixels.begin() + y * stride + width * 4);
  }
  return out;
}

struct Case {
  const char* name;
  std::uint32_t width, height;
  std::size_t padding;
  Content content;
};

TEST(PngRoundTrip, EveryFilterAndStripCountDecodesToThePixelsFromABufferOrMadeRows) {
  const Case cases[] = {
      {"one pixel", 1, 1, 0, Content::kNoise},
      {"odd sizes, padded rows", 37, 23, 12, Content::kScreenLike},
      {"one row", 1001, 1, 4, Content::kScreenLike},
      {"one column", 1, 999, 0, Content::kNoise},
      // Large enough to be cut into several strips.
      {"noise in strips", 1001, 701, 0, Content::kNoise},
      {"flat in strips", 1200, 1100, 8, Content::kFlat},
      {"screen-like in strips", 1283, 911, 4, Content::kScreenLike},
  };
  // Each entry is a zlib level, a row filter and a maximum strip count; level 0 and a single strip
  // are covered too.
  const WriterSettings settings[] = {
      {1, RowFilter::kNone, 8},     {1, RowFilter::kSub, 8},  {1, RowFilter::kUp, 3},
      {6, RowFilter::kAdaptive, 8}, {0, RowFilter::kNone, 8}, {9, RowFilter::kAdaptive, 1},
  };
  for (const Case& c : cases) {
    const std::size_t stride = c.width * 4 + c.padding;
    const auto pixels = make_image(c.width, c.height, stride, c.content);
    const auto expected = packed(pixels, c.width, c.height, stride);
    for (const WriterSettings& s : settings) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << ", level " << s.zlib_level << ", filter "
                   << static_cast<int>(s.filter) << ", strips " << s.max_strips);
      auto png = png_writer::encode_with(pixels, c.width, c.height, stride, s);
      ASSERT_TRUE(png) << png.error();
      auto decoded = decode_png(*png);
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->width, c.width);
      EXPECT_EQ(decoded->height, c.height);
      EXPECT_TRUE(decoded->rgba == expected);
      // Rows made on demand give the very same file, the rows above included.
      const PngRows rows = [&](std::uint32_t y, std::uint8_t* out) {
        std::memcpy(out, pixels.data() + y * stride, std::size_t{c.width} * 4);
      };
      auto made = png_writer::encode_rows_with(rows, c.width, c.height, s);
      ASSERT_TRUE(made) << made.error();
      // Byte for byte the same file as the encode from the buffer.
      EXPECT_TRUE(*made == *png);
    }
  }
}

TEST(PngRoundTrip, BothEffortsDecodeAndCompactIsNotLarger) {
  const std::uint32_t width = 1920, height = 1080;
  const auto pixels = make_image(width, height, width * 4, Content::kScreenLike);
  auto fast = encode_png(pixels, width, height, width * 4, PngEffort::kFast);
  auto compact = encode_png(pixels, width, height, width * 4, PngEffort::kCompact);
  ASSERT_TRUE(fast && compact);
  // Compact may equal fast, but it may not be larger on this image.
  EXPECT_LE(compact->size(), fast->size());
  for (const auto* png : {&*fast, &*compact}) {
    auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(decoded->rgba == pixels);
  }
}

TEST(PngWriter, WritesOnlyTheRequiredChunks) {
  const auto pixels = make_image(3000, 400, 3000 * 4, Content::kScreenLike);
  auto png = encode_png(pixels, 3000, 400, 3000 * 4, PngEffort::kFast);
  ASSERT_TRUE(png);
  std::vector<std::string> types;
  // Skips the 8-byte signature.
  std::size_t at = 8;
  // A chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC: 12 bytes plus the
  // length.
  while (at + 12 <= png->size()) {
    const std::uint8_t* p = png->data() + at;
    const std::uint32_t length = big_endian(p);
    ASSERT_LE(at + 12 + length, png->size());
    // The CRC covers the type and the data, not the length.
    EXPECT_EQ(crc32(0, p + 4, length + 4), big_endian(p + 8 + length));
    std::string type(reinterpret_cast<const char*>(p + 4), 4);
    // Runs of one type are counted once, so any number of IDAT chunks in a row shows as a single
    // IDAT.
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  // The walk must end exactly at the end of the file, with no trailing bytes.
  EXPECT_EQ(at, png->size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // RGBA, 8 bits, no interlace.
  EXPECT_EQ((*png)[8 + 8 + 8], 8);
  EXPECT_EQ((*png)[8 + 8 + 9], 6);
  EXPECT_EQ((*png)[8 + 8 + 12], 0);
}

TEST(PngWriter, RefusesImagesItCannotRead) {
  const std::vector<std::uint8_t> pixels(64 * 4, 0);
  struct Bad {
    std::uint32_t width, height;
    std::size_t stride, bytes;
  } bad[] = {
      {0, 4, 64, 256},   // no columns
      {16, 0, 64, 256},  // no rows
      {16, 4, 60, 256},  // rows shorter than the width
      {16, 5, 64, 256},  // buffer one row short
      {16, 4, 64, 255},  // buffer one byte short
  };
  for (const Bad& b : bad) {
    // first() trims the 256-byte buffer to the case's size; 16 by 5 with stride 64 needs more than
    // the 256 bytes given.
    auto png =
        encode_png(std::span(pixels).first(b.bytes), b.width, b.height, b.stride, PngEffort::kFast);
    ASSERT_FALSE(png) << b.width << "x" << b.height;
    // Each refusal starts with the same prefix, whatever the cause.
    EXPECT_TRUE(png.error().starts_with("png encode failed: ")) << png.error();
  }
}

TEST(PngReader, RefusesDamagedAndOversizedImages) {
  const auto pixels = make_image(40, 30, 160, Content::kScreenLike);
  auto png = encode_png(pixels, 40, 30, 160, PngEffort::kFast);
  ASSERT_TRUE(png);

  EXPECT_FALSE(decode_png(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(decode_png(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}));
  // Only the first half, so the file ends partway through.
  EXPECT_FALSE(decode_png(std::span(*png).first(png->size() / 2)));  // cut off
  auto flipped = *png;
  // Flipping one bit in the middle of the file lands in IDAT, which then fails its CRC or its
  // inflate.
  flipped[flipped.size() / 2] ^= 0x40;  // a damaged IDAT
  EXPECT_FALSE(decode_png(flipped));

  // A header that claims 30000 x 30000 pixels (with a correct CRC) is refused before any
  // allocation of 3.6 GB.
  auto huge = *png;
  // Points at IHDR's length field, so its type is at 4 and its data at 8: width at bytes 8 to 11,
  // height at 12 to 15.
  std::uint8_t* ihdr = huge.data() + 8;
  for (int i : {0, 4}) {
    ihdr[8 + i] = 0, ihdr[9 + i] = 0, ihdr[10 + i] = 30000 >> 8, ihdr[11 + i] = 30000 & 255;
  }
  // The CRC covers the 4 type bytes and the 13 data bytes, 17 in all, and is stored most
  // significant byte first at 21, right after the data.
  const uLong crc = crc32(0, ihdr + 4, 17);
  for (int i = 0; i < 4; ++i) ihdr[21 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  auto refused = decode_png(huge);
  ASSERT_FALSE(refused);
  // The refusal must say it is about size, not only fail.
  EXPECT_NE(refused.error().find("too large"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace brimlow::platform
