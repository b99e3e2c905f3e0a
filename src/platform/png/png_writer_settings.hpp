#pragma once
// The writer's knobs, for the benchmark that chose the settings behind each PngEffort.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/png/png.hpp"

namespace brimlow::platform::png_writer {

enum class RowFilter {
  kNone,
  kSub,
  kUp,
  kAdaptive,  // per row the one of Sub, Up, Average and Paeth with the smallest sum of |signed
              // byte|
};

struct WriterSettings {
  int zlib_level = 1;
  RowFilter filter = RowFilter::kNone;
  unsigned max_strips = 8;  // rows are filtered and deflated in up to this many parallel strips
};

WriterSettings settings_for(PngEffort effort);

std::expected<std::vector<std::uint8_t>, std::string> encode_with(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::size_t stride, const WriterSettings& settings);
std::expected<std::vector<std::uint8_t>, std::string> encode_rows_with(
    const PngRows& rows, std::uint32_t width, std::uint32_t height, const WriterSettings& settings);

}  // namespace brimlow::platform::png_writer
