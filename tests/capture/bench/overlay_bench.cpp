// Hand-run benchmark of the region hotkey on $DISPLAY (not a test; prints medians).
//   overlay_bench [RUNS] [PAUSE_MS]
// Needs the program running there with its region hotkey Ctrl+Shift+A and its overlays made by
// the warm-up. Each run presses the hotkey through XTest and waits until every overlay window
// ("Capture") is viewable, then presses Escape and waits until all are gone again. The frozen
// image is painted natively in the first frame after the map, and the pixels beneath a freshly
// mapped window are the same screen, so "viewable" is what the user sees.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void find_named(Display* d, Window w, const char* name, std::vector<Window>& out) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    if (std::strcmp(title, name) == 0) out.push_back(w);
    XFree(title);
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) find_named(d, children[i], name, out);
  if (children) XFree(children);
}

int viewable(Display* d, const std::vector<Window>& windows) {
  int count = 0;
  for (Window w : windows) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) ++count;
  }
  return count;
}

void press(Display* d, std::vector<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  std::reverse(keys.begin(), keys.end());
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, CurrentTime);
  XFlush(d);
}

bool wait_for(Display* d, const std::vector<Window>& windows, int want, double limit_ms) {
  const auto start = Clock::now();
  while (viewable(d, windows) != want) {
    if (std::chrono::duration<double, std::milli>(Clock::now() - start).count() > limit_ms) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int pause_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "needs an X display\n");
    return 1;
  }
  std::vector<Window> overlays;
  find_named(d, DefaultRootWindow(d), "Capture", overlays);
  if (overlays.empty()) {
    std::fprintf(stderr, "no overlay windows: is the program running?\n");
    return 1;
  }
  if (!wait_for(d, overlays, 0, 30000)) {
    std::fprintf(stderr, "the overlays are still showing (warm-up not over?)\n");
    return 1;
  }
  std::vector<double> shown;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    const auto t0 = Clock::now();
    press(d, {XK_Control_L, XK_Shift_L, XK_a});
    if (!wait_for(d, overlays, static_cast<int>(overlays.size()), 5000)) {
      std::fprintf(stderr, "run %d: the overlays did not show\n", run);
      return 1;
    }
    shown.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    press(d, {XK_Escape});
    if (!wait_for(d, overlays, 0, 5000)) {
      std::fprintf(stderr, "run %d: Escape did not end the session\n", run);
      return 1;
    }
  }
  std::printf(
      "%zu overlay(s), %d runs, %d ms apart: hotkey -> every overlay viewable, median "
      "%.1f ms (min %.1f, max %.1f)\n",
      overlays.size(), runs, pause_ms, median(shown), *std::min_element(shown.begin(), shown.end()),
      *std::max_element(shown.begin(), shown.end()));
  XCloseDisplay(d);
  return 0;
}
