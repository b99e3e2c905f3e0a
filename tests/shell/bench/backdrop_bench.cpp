// Hand-run benchmark (not a test; prints medians): from a screen grab to an overlay window showing
// the frozen image, the way a capture does it. Runs on $DISPLAY (a 3840x2160 Xvfb with openbox and
// real windows, e.g. tests/platform_screen/bench/desk_scene). Each run, on a thread of its own:
// grab the whole screen, draw a marker into the grab (so that the frozen image can be told from
// the live screen), hand it to the native_backdrop window and show it; another thread polls the
// X framebuffer over its own connection until the marker and the page's red frame are there.
//   RUNS=9 HIDE_MS=3000 WARM_MS=6000 backdrop_bench

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include "platform/screen/screen.hpp"
#include "shell/desktop_app.hpp"
#include "shell/test_assets.hpp"
#include "support/bench_timing.hpp"

namespace {

using namespace brimlow;
using Clock = std::chrono::steady_clock;
using brimlow::test::median;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/overlay.css"></head>
<body><div id="sel"></div></body></html>)";
// The selection a page shows: 8 px red frame, 25 % red fill, at 200,200 600x400.
constexpr const char* kStyle = R"(html, body { margin: 0; background: transparent; }
#sel { position: absolute; left: 200px; top: 200px; width: 584px; height: 384px;
       border: 8px solid rgb(255, 0, 0); background: rgba(255, 0, 0, 0.25); })";

constexpr int kMarkerX = 2500, kMarkerY = 1600, kMarkerSide = 200;

// A region of the root window that must hold one colour (0x00RRGGBB).
struct Probe {
  const char* name;
  int x, y, width, height;
  std::uint32_t rgb;
};

// Polls the framebuffer from its own connection, as another program would see the screen.
class FramePoller {
 public:
  // Times from `since` until each probe matched (or -1 after `limit`).
  std::map<std::string, double> wait_for(const std::vector<Probe>& probes, Clock::time_point since,
                                         std::chrono::milliseconds limit) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::map<std::string, double> seen;
    const auto deadline = Clock::now() + limit;
    while (seen.size() < probes.size() && Clock::now() < deadline) {
      for (const Probe& p : probes) {
        if (seen.contains(p.name)) continue;
        auto* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, p.x, p.y, p.width, p.height, ~0u),
            nullptr);
        const auto now = Clock::now();
        if (!reply) continue;
        const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
        bool all = true;
        for (int i = 0; i < p.width * p.height && all; ++i) all = (px[i] & 0xffffff) == p.rgb;
        std::free(reply);
        if (all) seen[p.name] = ms_between(since, now);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (const Probe& p : probes) seen.try_emplace(p.name, -1);
    xcb_disconnect(c);
    return seen;
  }
};

}  // namespace

int main() {
  const int runs = env_int("RUNS", 9);
  const int hide_ms = env_int("HIDE_MS", 3000);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int width = screen->width_in_pixels, height = screen->height_in_pixels;
  xcb_disconnect(c);

  auto grabber = platform::make_xcb_screen_grabber();
  if (!grabber) {
    std::fprintf(stderr, "%s\n", grabber.error().c_str());
    return 1;
  }
  const auto prepare_start = Clock::now();
  (void)(*grabber)->prepare(0, 0, width, height);
  std::printf("prepare (segments and buffer): %.0f ms\n", ms_between(prepare_start, Clock::now()));

  test::TestAssets assets(
      {{"/index.html", "text/html", kPage}, {"/overlay.css", "text/css", kStyle}});
  auto made = shell::make_desktop_app();
  if (!made) return 1;
  std::shared_ptr<shell::DesktopApp> app = *made;

  shell::AppManifest manifest;
  manifest.content_security_policy =
      "default-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'";
  manifest.assets = assets.table();
  shell::WindowConfig overlay;
  overlay.label = "overlay-1";
  overlay.title = "Capture";
  overlay.x = 0;
  overlay.y = 0;
  overlay.width = width;
  overlay.height = height;
  overlay.visible = false;
  overlay.decorations = false;
  overlay.resizable = false;
  overlay.minimizable = false;
  overlay.maximizable = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;
  overlay.visible_on_all_workspaces = true;
  overlay.native_backdrop = true;
  manifest.windows = {overlay};
  if (auto built = app->build(std::move(manifest)); !built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  if (auto made = app->declared_window("overlay-1"); !made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }

  std::vector<std::map<std::string, double>> results;
  std::thread bench([&] {
    shell::Window window(*app, "overlay-1");
    // As at the program's start: the window and its page exist, hidden, before the first show.
    std::this_thread::sleep_for(std::chrono::milliseconds(env_int("WARM_MS", 6000)));
    FramePoller poller;
    for (int run = 1; run <= runs; ++run) {
      std::map<std::string, double> r;
      const std::uint32_t marker = run % 2 ? 0x00ff00u : 0x0000ffu;
      std::vector<Probe> probes = {
          {"backdrop visible", kMarkerX + 50, kMarkerY + 50, 100, 100, marker},
          {"page visible", 201, 260, 6, 200, 0xff0000u},
      };
      const auto t0 = Clock::now();
      std::map<std::string, double> seen;
      std::thread watch([&] { seen = poller.wait_for(probes, t0, std::chrono::seconds(8)); });
      auto grab = (*grabber)->grab(0, 0, width, height);
      const auto t_grab = Clock::now();
      if (!grab) {
        std::fprintf(stderr, "%s\n", grab.error().c_str());
        std::exit(1);
      }
      auto* bgrx = const_cast<std::uint8_t*>(grab->bgrx);
      for (int y = kMarkerY; y < kMarkerY + kMarkerSide; ++y) {
        for (int x = kMarkerX; x < kMarkerX + kMarkerSide; ++x) {
          std::memcpy(bgrx + y * grab->bgrx_stride + x * 4, &marker, 4);
        }
      }
      window.set_backdrop(shell::Backdrop{grab->width, grab->height, grab->bgrx_stride, grab->bgrx,
                                          grab->bgrx_owner});
      const auto t_backdrop = Clock::now();
      window.show();
      const auto t_show = Clock::now();
      watch.join();
      r["grab"] = ms_between(t0, t_grab);
      r["set_backdrop (main-thread hop)"] = ms_between(t_grab, t_backdrop);
      r["show call"] = ms_between(t_backdrop, t_show);
      for (auto& [name, ms] : seen) r[name + " after grab start"] = ms;
      results.push_back(r);
      std::printf("run %d:", run);
      for (auto& [k, v] : r) std::printf(" %s %.1f;", k.c_str(), v);
      std::printf("\n");
      std::fflush(stdout);
      window.hide();
      grab = platform::ScreenGrab{};  // the window still holds its backdrop, as between sessions
      std::this_thread::sleep_for(std::chrono::milliseconds(hide_ms));
    }
    app->exit(0);
  });
  app->run();
  bench.join();

  std::printf("\n%ux%u, %d runs, hidden %d ms between runs; medians of runs 2..%d (run 1 apart)\n",
              width, height, runs, hide_ms, runs);
  std::printf("| step | run 1 ms | median ms |\n|---|---|---|\n");
  for (auto& [name, first] : results.front()) {
    std::vector<double> rest;
    for (std::size_t i = 1; i < results.size(); ++i) rest.push_back(results[i][name]);
    std::printf("| %s | %.1f | %.1f |\n", name.c_str(), first, median(rest));
  }
  return 0;
}
