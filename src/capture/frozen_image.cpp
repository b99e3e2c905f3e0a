/*
 * Turns a held frozen BGRX image into RGBA in two ways. One is a PNG of a rectangle, converting
 * each row inside the encoder's row callback and optionally laying a drawing over it. The other is
 * a full RGBA buffer filled by up to four threads in bands. Both first check that the image is
 * held, and the PNG path also checks the rectangle with check_inside.
 */
#include "capture/frozen_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/screen/screen.hpp"
#include "util/thread.hpp"

namespace brimlow::capture {

namespace {

// An image counts as held only with a pixel pointer, nonzero size, and a stride wide enough for a
// row of 4-byte pixels.
bool holds(const FrozenImage& image) {
  return image.bgrx && image.width > 0 && image.height > 0 &&
         image.stride >= std::size_t{image.width} * 4;
}

// Rows per band below which another thread costs more than it saves.
constexpr std::uint32_t kMinBandRows = 256;
constexpr unsigned kMaxBands = 4;

}  // namespace

std::expected<void, std::string> check_inside(const FrozenImage& image,
                                              const util::PixelRect& rect) {
  // Widened to 64 bits so that x + width cannot wrap past the image's edge.
  if (rect.width == 0 || rect.height == 0 || std::uint64_t{rect.x} + rect.width > image.width ||
      std::uint64_t{rect.y} + rect.height > image.height) {
    return std::unexpected(fmt::format("the region {}x{} at ({}, {}) is not inside the {}x{} image",
                                       rect.width, rect.height, rect.x, rect.y, image.width,
                                       image.height));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_frozen_png(const FrozenImage& image,
                                                                        const util::PixelRect& rect,
                                                                        const DrawnRows* drawn) {
  if (!holds(image)) return std::unexpected("png encode failed: no image");
  if (auto inside = check_inside(image, rect); !inside) return std::unexpected(inside.error());
  // The rectangle's top-left byte. The callback's y is counted from it, which matches
  // lay_over_row, whose rows are the region's rows.
  const std::uint8_t* first = image.bgrx + rect.y * image.stride + std::size_t{rect.x} * 4;
  // Each call converts one row into its own `out`, so calls for different rows share no written
  // memory.
  const platform::PngRows rows = [&](std::uint32_t y, std::uint8_t* out) {
    platform::bgrx_to_rgba(first + y * image.stride, image.stride, out, std::size_t{rect.width} * 4,
                           rect.width, 1);
    if (drawn) drawn->lay_over_row(y, out);
  };
  // Its errors read "png encode failed: {}" already.
  return platform::encode_png(rows, rect.width, rect.height, platform::PngEffort::kFast);
}

std::expected<shell::SharedBytes, std::string> frozen_rgba(const FrozenImage& image) {
  if (!holds(image)) return std::unexpected("capture session expired");
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  // Not zeroed first: every byte is written by the conversion.
  auto pixels = std::make_shared_for_overwrite<std::uint8_t[]>(row_bytes * image.height);
  // A 4K image is 33 MB of fresh memory, whose page faults cost more than the conversion itself:
  // bands on several threads take them in parallel.
  const unsigned bands = std::clamp<unsigned>(
      std::min(std::thread::hardware_concurrency(), image.height / kMinBandRows), 1, kMaxBands);
  util::run_parts(bands, [&](std::size_t band) {
    // Bounds are computed in 64 bits as height * band / bands, so neighbouring bands meet exactly
    // and every row is converted once. For example, 2160 rows in 4 bands split at 0, 540, 1080,
    // 1620 and 2160.
    const std::uint32_t top =
        static_cast<std::uint32_t>(std::uint64_t{image.height} * band / bands);
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::uint64_t{image.height} * (band + 1) / bands);
    platform::bgrx_to_rgba(image.bgrx + top * image.stride, image.stride,
                           pixels.get() + top * row_bytes, row_bytes, image.width, end - top);
  });
  // The span is taken before `pixels` is moved into the result.
  const std::span<const std::uint8_t> bytes(pixels.get(), row_bytes * image.height);
  return shell::SharedBytes{std::move(pixels), bytes};
}

}  // namespace brimlow::capture
