// Hand-run benchmark of screen grabs on $DISPLAY (not a test; prints medians).
//   screen_bench [--dump FILE.rgba]
// Grabs the whole root window: the first grab without and with prepare(), then 21 grabs with
// the previous one's BGRX held (as an overlay window holds the image it shows while the capture
// has let go of its RGBA copy), the BGRX->RGBA conversion alone, and the cost of a fresh 33 MB
// buffer in 4 KiB and in huge pages.

#include <sys/mman.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/screen/screen.hpp"
#include "support/bench_timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using brimlow::test::median;
using brimlow::test::since;

// First writes to fresh memory, as a new image buffer gets them (mapped here, so that the
// allocator cannot hand back pages it already has).
double fresh_buffer_ms(std::size_t bytes, bool huge) {
  const auto t = Clock::now();
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);
  std::memset(p, 1, bytes);
  const double ms = since(t);
  munmap(p, bytes);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimlow::platform;
  const char* dump = argc > 2 && std::strcmp(argv[1], "--dump") == 0 ? argv[2] : nullptr;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::uint32_t w = screen->width_in_pixels, h = screen->height_in_pixels;
  xcb_disconnect(c);
  const std::size_t bytes = std::size_t{w} * h * 4;

  auto made = make_xcb_screen_grabber();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  auto& grabber = *made;
  std::printf("screen %ux%u\n| step | ms |\n|---|---|\n", w, h);

  auto t = Clock::now();
  auto first = grabber->grab(0, 0, w, h);
  std::printf("| first grab, fresh segment (no prepare) | %.1f |\n", since(t));
  first = ScreenGrab{};

  auto other = make_xcb_screen_grabber();
  t = Clock::now();
  (void)(*other)->prepare(0, 0, w, h);
  std::printf("| prepare (one segment written once) | %.1f |\n", since(t));
  t = Clock::now();
  auto prepared = (*other)->grab(0, 0, w, h);
  std::printf("| first grab after prepare | %.1f |\n", since(t));
  prepared = ScreenGrab{};
  other->reset();

  std::vector<double> grabs;
  ScreenGrab held;
  std::shared_ptr<const void> shown;
  for (int i = 0; i < 21; ++i) {
    t = Clock::now();
    auto g = grabber->grab(0, 0, w, h);
    grabs.push_back(since(t));
    if (!g) {
      std::fprintf(stderr, "%s\n", g.error().c_str());
      return 1;
    }
    shown = g->bgrx_owner;
    held = std::move(*g);
  }
  std::printf("| grab (shm grab), median of 21 | %.1f |\n", median(grabs));

  std::vector<double> conversions;
  std::vector<std::uint8_t> rgba(bytes);
  for (int i = 0; i < 21; ++i) {
    t = Clock::now();
    bgrx_to_rgba(held.bgrx, held.bgrx_stride, rgba.data(), std::size_t{w} * 4, w, h);
    conversions.push_back(since(t));
  }
  std::printf("| BGRX->RGBA alone, median of 21 | %.1f |\n", median(conversions));
  std::vector<double> small_pages, huge_pages;
  for (int i = 0; i < 9; ++i) {
    small_pages.push_back(fresh_buffer_ms(bytes, false));
    huge_pages.push_back(fresh_buffer_ms(bytes, true));
  }
  std::printf("| first writes to fresh memory, 4 KiB pages, median of 9 | %.1f |\n",
              median(small_pages));
  std::printf("| first writes to fresh memory, MADV_HUGEPAGE, median of 9 | %.1f |\n",
              median(huge_pages));

  if (dump) {
    std::ofstream out(dump, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgba.data()),
              static_cast<std::streamsize>(rgba.size()));
    std::printf("wrote %s\n", dump);
  }
  return 0;
}
