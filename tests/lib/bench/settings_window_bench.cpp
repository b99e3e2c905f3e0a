// Hand-run benchmark of a second start bringing up the settings window (not a test; prints the
// median). Needs the program running on $DISPLAY past its first start.
//   settings_window_bench PROGRAM [RUNS]
// Each run starts PROGRAM without flags, as a user does from a menu, and waits until the window
// "Brimlow Settings" is viewable and its page painted (the header row holds more than one
// colour: text on the page background). Then it closes the window (the program only hides it)
// and waits until it is gone before the next run.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = "Brimlow Settings";

Window find_named(Display* d, Window w) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    bool match = std::strcmp(title, kTitle) == 0;
    XFree(title);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_named(d, children[i]);
    if (children) XFree(children);
  }
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a;
  return w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The page's header row has been painted: more than one colour across it.
bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.width < 200 || a.height < 60) return false;
  XImage* image = XGetImage(d, w, 0, 10, static_cast<unsigned>(a.width), 50, AllPlanes, ZPixmap);
  if (!image) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < image->height && colours.size() < 3; y += 2) {
    for (int x = 0; x < image->width && colours.size() < 3; x += 2)
      colours.insert(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return colours.size() >= 3;
}

void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    Window w = find_named(d, DefaultRootWindow(d));
    if (viewable(d, w)) {
      close_window(d, w);
      while (viewable(d, w)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    pid_t pid = 0;
    char* child_argv[] = {argv[1], nullptr};
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) return 1;
    const auto deadline = start + std::chrono::seconds(10);
    bool shown = false;
    while (Clock::now() < deadline) {
      if (!w) w = find_named(d, DefaultRootWindow(d));
      if (viewable(d, w) && painted(d, w)) {
        shown = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    waitpid(pid, nullptr, 0);
    if (!shown) {
      std::fprintf(stderr, "run %d: the settings window did not show\n", run);
      return 1;
    }
    times.push_back(ms);
  }
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "second start to painted settings window: median %.1f ms, min %.1f, max %.1f (%d runs)\n",
      sorted[sorted.size() / 2], sorted.front(), sorted.back(), runs);
  XCloseDisplay(d);
  return 0;
}
