// Byte-order swaps between the X server's BGRX and RGBA, one 32-bit word per pixel, written so
// that GCC vectorises the loop (rows never overlap).

#include <cstring>

#include "platform/screen/screen.hpp"

namespace brimlow::platform {

namespace {

// Swaps bytes 0 and 2 of each little-endian word and sets byte 3 to `alpha`.
void swap_red_blue(const std::uint8_t* from, std::size_t from_stride, std::uint8_t* to,
                   std::size_t to_stride, std::uint32_t width, std::uint32_t height,
                   std::uint32_t alpha) {
  const std::size_t n = width;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* __restrict src = from + y * from_stride;
    std::uint8_t* __restrict dst = to + y * to_stride;
    for (std::size_t x = 0; x < n; ++x) {
      std::uint32_t v;
      std::memcpy(&v, src + 4 * x, 4);
      v = alpha | ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
      std::memcpy(dst + 4 * x, &v, 4);
    }
  }
}

}  // namespace

void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint8_t* rgba,
                  std::size_t rgba_stride, std::uint32_t width, std::uint32_t height) {
  // A depth-24 grab leaves the padding byte 0: the image is opaque whatever it says.
  swap_red_blue(bgrx, bgrx_stride, rgba, rgba_stride, width, height, 0xff000000u);
}

void rgba_to_bgrx(const std::uint8_t* rgba, std::size_t rgba_stride, std::uint8_t* bgrx,
                  std::size_t bgrx_stride, std::uint32_t width, std::uint32_t height) {
  swap_red_blue(rgba, rgba_stride, bgrx, bgrx_stride, width, height, 0);
}

}  // namespace brimlow::platform
