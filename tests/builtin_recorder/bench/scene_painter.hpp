#pragma once
// The moving screen of the recording benchmarks: a scene of coloured blocks scrolled by 4 pixels
// a frame at 30 frames per second, like pages of a document, with the painter's frame number in
// the top rows (32 cells of 32x16 pixels, bit i white in cell i), so a recording can be checked
// for which of the painted pictures it holds.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brimlow::test {

inline constexpr std::uint32_t kCounterCells = 32;
inline constexpr std::uint32_t kCounterCellWidth = 32;
inline constexpr std::uint32_t kCounterRows = 16;

// The painter's frame number read from the top rows of a grey picture (one byte per pixel);
// `width` at least 1024.
inline std::uint32_t read_counter(const std::uint8_t* grey, std::size_t stride) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < kCounterCells; ++i) {
    if (grey[stride * (kCounterRows / 2) + i * kCounterCellWidth + kCounterCellWidth / 2] > 128)
      value |= 1u << i;
  }
  return value;
}

// Paints until killed; meant for a child process, so its work is not the recorder's.
[[noreturn]] inline void paint_forever(const std::string& display, std::uint32_t width,
                                       std::uint32_t height) {
  using Clock = std::chrono::steady_clock;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  const std::uint32_t scene_height = height * 2;
  std::vector<std::uint32_t> scene(std::size_t{width} * scene_height, 0xf0f0f0);
  std::mt19937 random(7);
  for (int block = 0; block < 4000; ++block) {
    const std::uint32_t w = 8 + random() % 200, h = 4 + random() % 30;
    const std::uint32_t x = random() % width, y = random() % scene_height;
    const std::uint32_t colour = random() & 0xffffff;
    for (std::uint32_t r = y; r < std::min(scene_height, y + h); ++r) {
      for (std::uint32_t k = x; k < std::min(width, x + w); ++k)
        scene[std::size_t{r} * width + k] = colour;
    }
  }
  std::vector<std::uint32_t> counter(std::size_t{width} * kCounterRows, 0);
  const std::uint32_t rows_per_request = std::max<std::uint32_t>(1, (1u << 20) / width);  // 4 MB
  auto next = Clock::now();
  std::uint32_t frame = 0;
  for (std::uint32_t offset = 0;; offset = (offset + 4) % height, ++frame) {
    for (std::uint32_t y = kCounterRows; y < height; y += rows_per_request) {
      const std::uint32_t n = std::min(rows_per_request, height - y);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(n), 0,
                    static_cast<std::int16_t>(y), 0, 24, n * width * 4,
                    reinterpret_cast<const std::uint8_t*>(&scene[std::size_t{offset + y} * width]));
    }
    for (std::uint32_t r = 0; r < kCounterRows; ++r) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t cell = x / kCounterCellWidth;
        counter[std::size_t{r} * width + x] =
            cell < kCounterCells && (frame >> cell) & 1 ? 0xffffff : 0x000000;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc,
                  static_cast<std::uint16_t>(width), kCounterRows, 0, 0, 0, 24,
                  width * kCounterRows * 4, reinterpret_cast<const std::uint8_t*>(counter.data()));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    next += std::chrono::microseconds(33'333);
    // A painter that fell behind paints on at once rather than in a burst.
    if (Clock::now() > next + std::chrono::milliseconds(100)) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

}  // namespace brimlow::test
