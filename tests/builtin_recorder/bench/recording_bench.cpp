// Hand-run benchmark of the built-in recorder on a steadily changing screen with the fake
// microphone: CPU of the process while recording, frames against 30 a second, peak memory, and
// the time from the stop to a complete file. Starts its own Xvfb and PulseAudio.
//
//   recording_bench WIDTHxHEIGHT SECONDS [x264 preset] [repeats]
//
// A child process paints the screen (scene_painter.hpp), so its work is not counted. BRIMLOW_DEBUG=1 adds the recorder's own
// lines (among them the start of the sound against the first frame).

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "builtin_recorder/bench/scene_painter.hpp"
#include "builtin_recorder/recorder.hpp"
#include "support/test_servers.hpp"

using namespace brimlow;
using namespace brimlow::builtin_recorder;
using WallClock = std::chrono::steady_clock;

namespace {

// Counts user plus system time of every thread in this process, so the recorder and capture
// threads are included while the painter, a separate process, is not; the microsecond parts are
// summed before dividing, which is why their total may exceed one second.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns the number after `field` on the line of /proc/self/status that starts with it (rfind at
// position 0 is a prefix test); stol skips the spaces and stops at the " kB" unit, and -1 comes
// back when no line matches.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// An empty `problem` marks a run that succeeded; only those runs reach the printed lines and the
// medians.
struct Run {
  double cores = 0;
  std::uint64_t frames = 0;
  double seconds = 0;
  double stop_ms = 0;
  long peak_rss_kb = 0;
  std::string problem;
};

// Wires the recorder by hand: the shared frame queue and stop flag join the capture to the
// recorder thread, and the capture starts only after the recorder's ready handshake.
Run record_once(const std::string& display, std::uint32_t width, std::uint32_t height,
                double seconds, const std::string& preset, const std::filesystem::path& output) {
  Run run;
  std::ofstream(output).close();
  auto frames = std::make_shared<FrameQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [ready_sender, ready] = make_channel<RecorderReady>();
  auto [result_sender, result] = make_channel<RecorderResult>();
  RecorderJob job;
  job.ready = std::move(ready_sender);
  job.result = std::move(result_sender);
  job.path = output;
  job.mic = {MicSource::Kind::kDevice, "fake_mic"};
  job.frames = frames;
  job.stop = stop;
  job.detached = std::make_shared<std::atomic<bool>>(false);
  job.width = width;
  job.height = height;
  job.media = system_media();
  // The preset from the command line replaces the one in the settings, even when it is empty.
  job.media.make_writer = [preset](const platform::Mp4Settings& settings) {
    platform::Mp4Settings chosen = settings;
    chosen.x264_preset = preset;
    return platform::make_mp4_writer(chosen);
  };
  const double cpu_before = cpu_seconds();
  const auto started = WallClock::now();
  std::thread(run_builtin_recorder, std::move(job)).detach();
  auto answer = ready.receive();
  // An empty answer means the channel gave no message; an error answer carries the recorder's own
  // reason.
  if (!answer || !*answer) {
    run.problem = answer ? answer->error() : "no handshake";
    return run;
  }
  auto capture = start_capture(display, util::PhysicalRect{0, 0, width, height}, width, height,
                               frames, steady_clock());
  if (!capture) {
    run.problem = capture.error();
    return run;
  }
  // The deadline counts from before the handshake, so the capture itself runs somewhat less than
  // `seconds`.
  const auto until = started + std::chrono::duration<double>(seconds);
  while (WallClock::now() < until) {
    // Samples the resident size every 100 ms; the kernel's high-water mark read after the stop
    // also catches peaks that fall between samples.
    run.peak_rss_kb = std::max(run.peak_rss_kb, status_kb("VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto stopping = WallClock::now();
  // In the order the program stops: the recorder finishes while the capture halts.
  stop->store(true);
  (void)(*capture)->halt_and_join();
  // Waits at most 20 s; a timeout leaves `outcome` empty and the run is reported as "no result".
  // `stop_ms` spans the stop flag, halting the capture and this wait.
  auto outcome = result.receive_for(std::chrono::seconds(20));
  const auto done = WallClock::now();
  run.stop_ms = std::chrono::duration<double, std::milli>(done - stopping).count();
  run.seconds = std::chrono::duration<double>(stopping - started).count();
  // CPU over wall time from the start to the result: 5 CPU seconds over 10 s give 0.50 cores.
  run.cores = (cpu_seconds() - cpu_before) / std::chrono::duration<double>(done - started).count();
  run.peak_rss_kb = std::max(run.peak_rss_kb, status_kb("VmHWM:"));
  if (!outcome) {
    run.problem = "no result";
  } else if (!*outcome) {
    run.problem = outcome->error();
  } else {
    run.frames = (*outcome)->frames;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t width = 1920, height = 1080;
  if (argc > 1) std::sscanf(argv[1], "%ux%u", &width, &height);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  // An empty preset is shown as "(default preset)" in the summary.
  const std::string preset = argc > 3 ? argv[3] : "";
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  auto x = test::XServer::start(fmt::format("{}x{}x24", width, height));
  if (!x) return std::fprintf(stderr, "no Xvfb\n"), 1;
  test::TempDir dir;
  test::SoundServer pulse;
  // The sine source is named fake_mic, the device that record_once asks the recorder for.
  pulse.start({"module-sine-source source_name=fake_mic rate=48000 frequency=440"});
  test::wait_until([&] { return pulse.listening(); }, {}, std::chrono::seconds(10));

  const pid_t painter = ::fork();
  // The child paints until it is killed after the runs; the pause gives it time to connect and
  // paint its first frames.
  if (painter == 0) test::paint_forever(x->display, width, height);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  {
    // The capture thread's own share of each frame: converting a grab for the encoder.
    auto converter = platform::make_frame_converter(width, height);
    std::vector<std::uint8_t> bgrx(std::size_t{width} * height * 4);
    std::mt19937 random(3);
    // A fixed seed gives the same random picture on every run, so conversion times can be compared
    // between runs.
    for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
    platform::Yuv420Frame frame = platform::Yuv420Frame::make(width, height);
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
      const auto t = WallClock::now();
      (void)(*converter)->convert(bgrx.data(), std::size_t{width} * 4, frame);
      times.push_back(std::chrono::duration<double, std::milli>(WallClock::now() - t).count());
    }
    // Thirty timings sorted; element 15 is taken as the median.
    std::sort(times.begin(), times.end());
    std::printf("convert %ux%u to I420: %.1f ms median\n", width, height, times[times.size() / 2]);
  }

  std::vector<Run> runs;
  for (int i = 0; i < repeats; ++i) {
    const auto output = dir.path() / fmt::format("run{}.mp4", i);
    Run run = record_once(x->display, width, height, seconds, preset, output);
    // Failed runs are reported on stderr and left out of the medians.
    if (!run.problem.empty()) {
      std::fprintf(stderr, "run %d: %s\n", i, run.problem.c_str());
      continue;
    }
    const auto size = std::filesystem::file_size(output);
    // The expected count is seconds times 30: a run that stopped after 10.02 s expects about 301
    // frames.
    std::printf(
        "run %d: %.2f cores, %llu frames in %.2f s (expected %.0f), stop to file %.0f ms, peak RSS "
        "%ld MB, %.1f MB\n",
        i, run.cores, static_cast<unsigned long long>(run.frames), run.seconds, run.seconds * 30,
        run.stop_ms, run.peak_rss_kb / 1024, static_cast<double>(size) / 1e6);
    std::fflush(stdout);
    runs.push_back(run);
  }
  ::kill(painter, SIGTERM);
  ::waitpid(painter, nullptr, 0);
  // With no successful run, no median can be taken.
  if (runs.empty()) return 1;
  // Takes the element at size/2 after sorting: the middle of 3 runs, the larger of 2.
  auto median = [&](auto field) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(field(r));
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf(
      "%ux%u %s, %.0f s, medians of %zu: %.2f cores, %.0f frames (of %.0f), stop %.0f ms, peak RSS "
      "%.0f MB\n",
      width, height, preset.empty() ? "(default preset)" : preset.c_str(), seconds, runs.size(),
      median([](const Run& r) { return r.cores; }),
      median([](const Run& r) { return double(r.frames); }),
      median([](const Run& r) { return r.seconds * 30; }),
      median([](const Run& r) { return r.stop_ms; }),
      median([](const Run& r) { return r.peak_rss_kb / 1024.0; }));
  return 0;
}
