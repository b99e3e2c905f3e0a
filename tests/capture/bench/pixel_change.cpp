// Hand-run benchmark helper (not a test): when a pixel of the screen changes, seen from outside.
// Reads the root window's pixel at (X, Y), prints "ready" once it has it, then reads it again
// every millisecond and prints the wall-clock time (ms since the epoch) of the read that found it
// changed, or "timeout" after TIMEOUT_S seconds. The time is that read's sending: the change came
// between the read before it and this one.
//   pixel_change X Y [TIMEOUT_S]

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

std::optional<unsigned long> pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return value;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pixel_change X Y [TIMEOUT_S]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  const double timeout_s = argc > 3 ? std::atof(argv[3]) : 10;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "pixel_change: cannot open the display\n");
    return 2;
  }
  const std::optional<unsigned long> first = pixel(d, x, y);
  if (!first) {
    std::fprintf(stderr, "pixel_change: cannot read (%d, %d)\n", x, y);
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    const long long sent = now_ms();
    const std::optional<unsigned long> value = pixel(d, x, y);
    if (value && *value != *first) {
      std::printf("%lld\n", sent);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("timeout\n");
  return 1;
}
