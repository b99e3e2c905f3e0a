// Hand-run benchmark of a capture on $DISPLAY (not a test; prints medians).
//   capture_bench [RUNS] [OUT_DIR]
// Put real content on the screen first (tests/platform_screen/bench/desk_scene). Each run starts
// a session with the real monitors and grabber (windows and events are MemoryApp records), then
// hands the whole primary monitor to finish_region with afterCapture "save", which crops,
// encodes and writes the PNG into OUT_DIR (default /tmp/capture-bench), closed, not synced.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/frozen_image.hpp"
#include "capture/grab.hpp"
#include "platform/clipboard/memory_clipboard.hpp"
#include "platform/png/png.hpp"
#include "platform/services.hpp"
#include "settings/settings_file.hpp"
#include "shell/app.hpp"
#include "support/bench_timing.hpp"

namespace {

using namespace brimlow;
using Clock = std::chrono::steady_clock;
using brimlow::test::median;
using brimlow::test::since;

}  // namespace

// Runs one warm-up iteration plus RUNS timed ones in the same process, reusing the one MemoryApp
// and its services, then prints the median time of each measured step.
int main(int argc, char** argv) {
  // A non-numeric or negative RUNS gives 0 or less from atoi, which is raised to 1; with no
  // argument the default is 15.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::filesystem::path out = argc > 2 ? argv[2] : "/tmp/capture-bench";
  std::filesystem::create_directories(out);

  auto app = std::make_shared<shell::MemoryApp>(out / "config");
  platform::Services services;
  auto monitors = platform::make_x11_monitor_source(std::nullopt, 1.0);
  auto screen = platform::make_xcb_screen_grabber();
  // Both X sources must open; the message shows the monitor source's error if it failed, otherwise
  // the grabber's.
  if (!monitors || !screen) {
    std::fprintf(stderr, "needs an X display: %s\n",
                 (!monitors ? monitors.error() : screen.error()).c_str());
    return 1;
  }
  services.monitors = std::move(*monitors);
  services.screen = std::move(*screen);
  services.clipboard = std::make_unique<platform::MemoryClipboard>();
  app->manage<platform::Services>(std::move(services));
  app->manage<capture::AppState>();
  settings::Settings settings = settings::default_settings();
  settings.save_dir = out.string();
  settings.after_capture = settings::AfterCapture::kSave;
  app->manage<settings::SettingsState>(std::move(settings));

  auto listed = capture::list_monitor_infos(*app);
  if (!listed) {
    std::fprintf(stderr, "%s\n", listed.error().c_str());
    return 1;
  }
  std::vector<double> start_ms, finish_ms, encode_ms;
  std::uintmax_t bytes = 0;
  std::uint32_t width = 0, height = 0;
  // With RUNS = 15 the loop makes 16 sessions, and the medians are taken over the last 15.
  for (int run = 0; run < runs + 1; ++run) {  // the first run warms the segments up
    auto t0 = Clock::now();
    capture::run_capture_session(app, capture::Preselect::kNone, capture::SessionMode::kScreenshot);
    const double start = since(t0);
    std::optional<capture::MonitorInfo> primary;
    capture::FrozenImage image;
    {
      auto& st = app->state<capture::AppState>();
      // The lock is held only while the chosen capture is copied out, so the timed steps below run
      // without it.
      std::lock_guard lock(st.captures_mutex);
      for (const auto& c : st.captures) {
        // Keeps the last capture flagged primary; if none is flagged, the first capture is kept
        // instead.
        if (!primary || c.info.primary) {
          primary = c.info;
          image = c.image;
        }
      }
    }
    if (!primary) {
      std::fprintf(stderr, "the session did not start\n");
      return 1;
    }
    width = image.width;
    height = image.height;
    auto te = Clock::now();
    // Encodes the same whole image as finish_region will, but timed on its own; only the success
    // of the result is used, not its bytes.
    auto png = capture::encode_frozen_png(image, {0, 0, width, height});
    const double encode = since(te);

    auto t1 = Clock::now();
    // The region starts at the origin and has the frozen image's own size, so the whole primary
    // monitor is saved.
    auto done = capture::finish_region(app, {primary->id, 0, 0, width, height});
    const double finish = since(t1);
    if (!done) {
      std::fprintf(stderr, "finish_region: %s\n", done.error().c_str());
      return 1;
    }
    // Every PNG is removed so that the next run's scan sees only its own file; bytes keeps the
    // size of the last one found.
    for (auto& entry : std::filesystem::directory_iterator(out)) {
      if (entry.path().extension() == ".png") {
        bytes = entry.file_size();
        std::filesystem::remove(entry.path());
      }
    }
    // The warm-up run is skipped only after its file is removed, so it never adds to the next
    // run's count.
    if (run == 0) continue;
    start_ms.push_back(start);
    finish_ms.push_back(finish);
    // A failed encode records -1, which then enters the median.
    encode_ms.push_back(png ? encode : -1);
  }
  std::printf("primary monitor %ux%u, %d runs, PNG %ju bytes\n", width, height, runs, bytes);
  std::printf("session start (grab every monitor, MemoryApp windows): median %.1f ms\n",
              median(start_ms));
  std::printf("encode_png kFast alone:                                median %.1f ms\n",
              median(encode_ms));
  std::printf("finish_region, whole monitor -> PNG file (copyOnSave): median %.1f ms\n",
              median(finish_ms));
  return 0;
}
