// Hand-run benchmark (not a test; prints medians): hotkey to the frozen image on screen, measured
// from outside the program. A small window changes colour every millisecond; another connection
// reads its pixel back from the framebuffer. Once the overlay shows the frozen image the pixel
// stops changing: first undimmed (the native image), then dimmed (the page's layer over it).
// Also counts samples that show the page background (#f5f5f7) instead of the frozen image.
//   freeze_bench [RUNS] [PAUSE_MS] [native | command PROGRAM]   (TRACE=1 prints the mark's colours)
// Needs the program running on $DISPLAY with its region hotkey Ctrl+Shift+A, its warm-up over.
// With "command PROGRAM", each session starts from the spawn of "PROGRAM --capture" instead of the
// hotkey (the running program must allow command-line triggers).
// With "native", no program is needed: the bench freezes the screen itself with a plain
// override-redirect window showing a copy of the root (XGetImage + XPutImage), a floor to compare
// the program with on the same server in the same run.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMarkSide = 40;
constexpr int kProbeX = 700, kProbeY = 500;
constexpr unsigned long kPageBackground = 0xf5f5f7;
constexpr double kSampleMs = 1500;
constexpr double kStableMs = 40;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Sample {
  double t;
  unsigned long mark;
  unsigned long probe;
};

void press(Display* d, std::vector<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
  std::reverse(keys.begin(), keys.end());
  for (KeySym k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, CurrentTime);
  XFlush(d);
}

unsigned long pixel_at(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0ul;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

// A server-side copy of the root shown in an override-redirect window: what a minimal native
// freeze costs on this server.
struct NativeFreeze {
  Display* d;
  Window w = 0;
  Pixmap copy = 0;
  void show() {
    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    copy = XCreatePixmap(d, DefaultRootWindow(d), width, height, DefaultDepth(d, screen));
    XGCValues values{};
    values.subwindow_mode = IncludeInferiors;
    GC gc = XCreateGC(d, copy, GCSubwindowMode, &values);
    XCopyArea(d, DefaultRootWindow(d), copy, gc, 0, 0, width, height, 0, 0);
    XFreeGC(d, gc);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = copy;
    w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    XMapRaised(d, w);
    XFlush(d);
  }
  void hide() {
    if (w) XDestroyWindow(d, w);
    if (copy) XFreePixmap(d, copy);
    w = 0;
    copy = 0;
    XFlush(d);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int pause_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
  const bool native = argc > 3 && std::strcmp(argv[3], "native") == 0;
  const char* command = argc > 4 && std::strcmp(argv[3], "command") == 0 ? argv[4] : nullptr;
  XInitThreads();
  Display* painter = XOpenDisplay(nullptr);
  Display* reader = XOpenDisplay(nullptr);
  Display* keys = XOpenDisplay(nullptr);
  if (!painter || !reader || !keys) {
    std::fprintf(stderr, "needs an X display\n");
    return 1;
  }
  // A managed window, so that the overlays (kept above) cover it as they cover everything.
  const Window mark = XCreateSimpleWindow(painter, DefaultRootWindow(painter), 300, 300, kMarkSide,
                                          kMarkSide, 0, 0, 0);
  XSelectInput(painter, mark, StructureNotifyMask);
  XMapRaised(painter, mark);
  for (XEvent e;;) {
    XNextEvent(painter, &e);
    if (e.type == MapNotify) break;
  }
  int mark_x = 0, mark_y = 0;
  Window child;
  XSync(painter, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the window manager places it
  XTranslateCoordinates(painter, mark, DefaultRootWindow(painter), 0, 0, &mark_x, &mark_y, &child);

  std::atomic<bool> painting{true};
  std::thread paint([&] {
    unsigned long n = 0;
    while (painting) {
      // Hues far from grey, so that neither the page background nor a dimmed grey is mistaken.
      const unsigned long colour = ((n * 53) & 0xff) << 16 | 0x40 << 8 | ((n * 29 + 128) & 0xff);
      XSetWindowBackground(painter, mark, colour);
      XClearWindow(painter, mark);
      XFlush(painter);
      ++n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  NativeFreeze freeze{keys};
  std::vector<double> frozen_at, dimmed_at;
  int grey_runs = 0;
  for (int run = 0; run < runs; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::vector<Sample> samples;
    const auto t0 = Clock::now();
    pid_t started = -1;
    if (native) {
      freeze.show();
    } else if (command) {
      char capture[] = "--capture";
      char* args[] = {const_cast<char*>(command), capture, nullptr};
      if (posix_spawn(&started, command, nullptr, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", command);
        return 1;
      }
    } else {
      press(keys, {XK_Control_L, XK_Shift_L, XK_a});
    }
    while (ms(t0, Clock::now()) < kSampleMs) {
      samples.push_back({ms(t0, Clock::now()),
                         pixel_at(reader, mark_x + kMarkSide / 2, mark_y + kMarkSide / 2),
                         pixel_at(reader, kProbeX, kProbeY)});
    }
    if (native) {
      freeze.hide();
    } else {
      press(keys, {XK_Escape});
    }
    if (started > 0) waitpid(started, nullptr, 0);
    // The final look is the last sample's colour; the frozen image before the page's dimming
    // arrives is a colour that dims to it. From the frozen moment on, every sample is one of them.
    const unsigned long final_look = samples.back().mark;
    if (std::getenv("TRACE")) {
      unsigned long last = ~0ul;
      int changes = 0;
      for (const Sample& sample : samples) {
        if (sample.mark == last) continue;
        if (++changes % 25 == 0 || sample.t > 60)
          std::printf("  %7.1f ms  mark %06lx  probe %06lx\n", sample.t, sample.mark, sample.probe);
        last = sample.mark;
      }
    }
    // The page's dimming strength is not assumed: a colour is the undimmed image when one factor
    // (taken from its brightest channel) dims every channel of it to the final look.
    auto frozen_colour = [&](unsigned long c) {
      if (c == final_look) return true;
      int brightest = 16;
      for (int shift : {8, 0}) {
        if (((c >> shift) & 0xff) > ((c >> brightest) & 0xff)) brightest = shift;
      }
      const double top = double((c >> brightest) & 0xff);
      if (top < 64) return false;
      const double factor = double((final_look >> brightest) & 0xff) / top;
      if (factor < 0.2 || factor > 0.9) return false;
      for (int shift : {16, 8, 0}) {
        const double dimmed_channel = ((c >> shift) & 0xff) * factor;
        if (std::abs(dimmed_channel - double((final_look >> shift) & 0xff)) > 3.5) return false;
      }
      return true;
    };
    double frozen = -1, dimmed = -1;
    for (std::size_t i = samples.size(); i-- > 0 && frozen_colour(samples[i].mark);) {
      frozen = samples[i].t;
    }
    for (std::size_t i = samples.size(); i-- > 0 && samples[i].mark == final_look;) {
      dimmed = samples[i].t;
    }
    if (dimmed < 0 && !samples.empty()) dimmed = samples.front().t;
    const bool grey = std::any_of(samples.begin(), samples.end(), [](const Sample& s) {
      return s.mark == kPageBackground || s.probe == kPageBackground;
    });
    grey_runs += grey;
    std::printf("run %d: frozen image %.1f ms, final look %.1f ms%s\n", run, frozen, dimmed,
                grey ? ", page background seen" : "");
    frozen_at.push_back(frozen);
    dimmed_at.push_back(dimmed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  painting = false;
  paint.join();
  std::printf(
      "%s, %d runs, %d ms apart: frozen image median %.1f ms (first %.1f), final look "
      "median %.1f ms (first %.1f), page background in %d run(s)\n",
      native    ? "native freeze"
      : command ? "command --capture"
                : "program",
      runs, pause_ms, median(frozen_at), frozen_at.front(), median(dimmed_at), dimmed_at.front(),
      grey_runs);
  return 0;
}
