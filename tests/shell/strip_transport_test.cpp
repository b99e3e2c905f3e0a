// The compressed form of large raw replies decodes to the exact bytes.

#include "shell/strip_transport.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstring>
#include <random>

namespace brimlow::shell {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// What the page's client does, written from the format.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& body) {
  const std::uint32_t n = u32(body, 0);
  std::vector<std::uint8_t> out;
  std::size_t at = 4 + 8 * std::size_t{n};
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t packed = u32(body, 4 + 8 * i);
    const std::uint32_t size = u32(body, 8 + 8 * i);
    const std::size_t offset = out.size();
    out.resize(offset + size);
    std::size_t actual = 0;
    EXPECT_EQ(
        libdeflate_zlib_decompress(d, body.data() + at, packed, out.data() + offset, size, &actual),
        LIBDEFLATE_SUCCESS);
    EXPECT_EQ(actual, size);
    at += packed;
  }
  libdeflate_free_decompressor(d);
  EXPECT_EQ(at, body.size());
  return out;
}

TEST(StripTransportTest, RoundTripsExactly) {
  std::mt19937 random(7);
  // Sizes around the strip boundaries, one not divisible by the strip count, and noise that
  // does not compress at all.
  for (std::size_t size :
       {std::size_t{1} << 20, (std::size_t{1} << 20) + 3, std::size_t{33177600}}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = i % 3 == 0 ? random() & 255 : i & 255;
    auto body = encode_deflate_strips(bytes);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(u32(*body, 0), strip_count(size));
    EXPECT_EQ(decode(*body), bytes) << size;
  }
}

TEST(StripTransportTest, StripCountGrowsWithSize) {
  EXPECT_EQ(strip_count(1), 1u);
  EXPECT_EQ(strip_count(kCompressedReplyThreshold), 2u);
  EXPECT_EQ(strip_count(std::size_t{3840} * 2160 * 4), 8u);
}

}  // namespace
}  // namespace brimlow::shell
