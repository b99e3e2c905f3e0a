#pragma once
// PNG encoding and decoding of RGBA images.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace brimlow::platform {

enum class PngEffort {
  kFast,     // the capture hot path
  kCompact,  // files the user keeps, when it stays within the save target
};

// `rgba` holds height rows of `stride` bytes, each starting with width * 4 bytes of pixels.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::size_t stride,
                                                                 PngEffort effort);

// Rows made on demand instead of read from a buffer: `row(y, out)` writes row y's width * 4 bytes
// of RGBA to `out`. Called from several threads at once; a row may be asked for more than once.
// Saves a whole copy of the image when its rows must be converted or drawn on first.
using PngRows = std::function<void(std::uint32_t y, std::uint8_t* out)>;
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const PngRows& rows,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 PngEffort effort);

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};
std::expected<DecodedPng, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace brimlow::platform
