// Hand-run benchmark of the built-in recorder against a plain ffmpeg on the same screen, taking
// turns in one run, optionally with busy cores:
//
//   peer_bench WIDTHxHEIGHT SECONDS ROUNDS [BUSY_CORES]
//
// BUSY_CORES (default 4) runs `stress-ng --cpu N` for the whole run; 0 runs none. A child paints
// a moving scene with its frame number in the top rows (scene_painter.hpp); each recording is
// decoded afterwards and its distinct painted pictures per second of video are the figure both
// recorders are measured by ("pictures/s"; "steady" from the third second of video on). Also shown: the cores each used (the built-in
// recorder's from this process's own CPU time, ffmpeg's from its exit), the frames it says it
// wrote (ffmpeg: frames less its duplicates), the pictures the painter managed, and the load
// average. Neither recorder records sound. Needs Xvfb, ffmpeg and (for busy cores) stress-ng.
// PEER_BENCH_KEEP=folder keeps the recordings and ffmpeg's logs there; PEER_BENCH_ONLY=ffmpeg
// or built-in runs only that one.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builtin_recorder/bench/scene_painter.hpp"
#include "builtin_recorder/builtin_recorder.hpp"
#include "platform/monitors/monitors.hpp"
#include "support/bench_timing.hpp"
#include "support/test_servers.hpp"

using namespace brimlow;
using WallClock = std::chrono::steady_clock;

namespace {

struct Run {
  double cores = 0;
  double seconds = 0;           // from the start to the stop
  double video_seconds = 0;     // frames decoded / 30 (both write 30 frames a second)
  double pictures_per_s = 0;    // distinct painted pictures per second of video
  double steady_per_s = 0;      // the same from the third second of video on
  double painted_per_s = 0;     // pictures the painter managed meanwhile
  double own_frames_per_s = 0;  // what the recorder says it wrote per second
  std::string note;
};

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return fmt::format("{:.1f} {:.1f} {:.1f}", one, five, fifteen);
}

// Decodes the top rows of `file` and fills in the picture figures.
void measure_file(const std::filesystem::path& file, std::uint32_t width, Run& run) {
  auto out = test::program_output({"ffmpeg", "-v", "error", "-i", file.string(), "-vf",
                                   fmt::format("crop={}:{}:0:0,format=gray", width,
                                               test::kCounterRows),
                                   "-f", "rawvideo", "-"});
  if (!out) {
    run.note = "cannot decode";
    return;
  }
  const std::size_t frame_bytes = std::size_t{width} * test::kCounterRows;
  const std::size_t frames = out->size() / frame_bytes;
  // ffmpeg's first seconds under load are one picture repeated, then a catch-up that drops
  // pictures: the steady figure leaves them out.
  constexpr std::size_t kSteadyFrom = 60;
  std::set<std::uint32_t> seen, steady;
  std::uint32_t first = 0, last = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint32_t value = test::read_counter(
        reinterpret_cast<const std::uint8_t*>(out->data()) + i * frame_bytes, width);
    if (i == 0) first = value;
    last = value;
    seen.insert(value);
    if (i >= kSteadyFrom) steady.insert(value);
  }
  run.video_seconds = static_cast<double>(frames) / 30.0;
  if (run.video_seconds > 0) {
    run.pictures_per_s = static_cast<double>(seen.size()) / run.video_seconds;
    run.painted_per_s = static_cast<double>(last - first + 1) / run.video_seconds;
  }
  if (frames > kSteadyFrom) {
    run.steady_per_s = static_cast<double>(steady.size()) * 30.0 /
                       static_cast<double>(frames - kSteadyFrom);
  }
}

Run record_builtin(const std::string& display, platform::MonitorSource& monitors,
                   std::uint32_t width, std::uint32_t height, double seconds,
                   const std::filesystem::path& output) {
  Run run;
  std::ofstream(output).close();
  auto listed = monitors.list_monitors();
  util::RecordRequest request;
  request.monitor.id = listed->front().id;
  request.monitor.scale = 1.0f;
  request.width = width;
  request.height = height;
  util::MicChoice mic;  // no sound, as the peer
  const double cpu_before = self_cpu();
  const auto started = WallClock::now();
  auto handle = builtin_recorder::start_builtin_recorder({&monitors, display}, request, output, mic);
  if (!handle) {
    run.note = handle.error();
    return run;
  }
  std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
  const auto stopping = WallClock::now();
  const builtin_recorder::BuiltinStop stopped = builtin_recorder::stop_builtin_recorder(*handle);
  const auto done = WallClock::now();
  run.seconds = std::chrono::duration<double>(stopping - started).count();
  run.cores = (self_cpu() - cpu_before) / std::chrono::duration<double>(done - started).count();
  run.own_frames_per_s = static_cast<double>(stopped.frames) / run.seconds;
  if (stopped.problem) run.note = *stopped.problem;
  measure_file(output, width, run);
  return run;
}

Run record_ffmpeg(const std::string& display, std::uint32_t width, std::uint32_t height,
                  double seconds, const std::filesystem::path& output) {
  Run run;
  const std::filesystem::path log = output.string() + ".log";
  const auto started = WallClock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::FILE* err = std::fopen(log.c_str(), "w");
    ::dup2(::fileno(err), 2);
    const std::string size = fmt::format("{}x{}", width, height);
    ::execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-framerate",
             "30", "-video_size", size.c_str(), "-i", display.c_str(), "-c:v", "libx264",
             "-preset", "superfast", output.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
  const auto stopping = WallClock::now();
  ::kill(pid, SIGINT);  // ffmpeg finishes its file
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto done = WallClock::now();
  run.seconds = std::chrono::duration<double>(stopping - started).count();
  run.cores = cpu_seconds(usage) / std::chrono::duration<double>(done - started).count();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // The last progress line: "frame=  298 fps= 30 ... dup=3 drop=1 speed=..."
  const std::size_t at = all.rfind("frame=");
  if (at != std::string::npos) {
    const std::string line = all.substr(at, all.find_first_of("\r\n", at) - at);
    std::smatch m;
    double frames = 0, dup = 0;
    if (std::regex_search(line, m, std::regex(R"(frame=\s*(\d+))"))) frames = std::stod(m[1]);
    if (std::regex_search(line, m, std::regex(R"(dup=\s*(\d+))"))) dup = std::stod(m[1]);
    run.own_frames_per_s = (frames - dup) / run.seconds;
  }
  measure_file(output, width, run);
  return run;
}

void print(const char* who, int round, const Run& run) {
  std::printf(
      "round %d %-8s %.2f cores, %.2f pictures/s, steady %.2f (painter %.1f/s), says %.2f "
      "frames/s, %.2f s video of %.2f s, load %s %s\n",
      round, who, run.cores, run.pictures_per_s, run.steady_per_s, run.painted_per_s,
      run.own_frames_per_s,
      run.video_seconds, run.seconds, load_average().c_str(), run.note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t width = 1920, height = 1080;
  if (argc > 1) std::sscanf(argv[1], "%ux%u", &width, &height);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int busy = argc > 4 ? std::atoi(argv[4]) : 4;
  if (width < test::kCounterCells * test::kCounterCellWidth) {
    return std::fprintf(stderr, "the width must be at least 1024\n"), 1;
  }

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
  auto x = test::XServer::start(fmt::format("{}x{}x24", width, height));
  if (!x) return std::fprintf(stderr, "no Xvfb\n"), 1;
  auto monitors = platform::make_x11_monitor_source(x->display, 1.0);
  if (!monitors) return std::fprintf(stderr, "%s\n", monitors.error().c_str()), 1;
  test::TempDir dir;

  const pid_t painter = ::fork();
  if (painter == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    test::paint_forever(x->display, width, height);
  }
  std::optional<test::ChildProcess> stress;
  if (busy > 0) {
    stress = test::ChildProcess::spawn({"stress-ng", "--cpu", std::to_string(busy), "--quiet"});
    if (!stress) return std::fprintf(stderr, "cannot start stress-ng\n"), 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const char* only = std::getenv("PEER_BENCH_ONLY");
  std::vector<Run> builtin_runs, ffmpeg_runs;
  for (int round = 0; round < rounds; ++round) {
    // Taking turns, each first every other round.
    for (int turn = 0; turn < 2; ++turn) {
      const bool builtin_turn = (turn + round) % 2 == 0;
      if (only && std::string_view(only) != (builtin_turn ? "built-in" : "ffmpeg")) continue;
      const auto output = dir.path() / fmt::format("{}{}.mp4", builtin_turn ? "b" : "f", round);
      if (builtin_turn) {
        builtin_runs.push_back(record_builtin(x->display, **monitors, width, height, seconds, output));
        print("built-in", round, builtin_runs.back());
      } else {
        ffmpeg_runs.push_back(record_ffmpeg(x->display, width, height, seconds, output));
        print("ffmpeg", round, ffmpeg_runs.back());
      }
    }
  }
  stress.reset();
  if (const char* keep = std::getenv("PEER_BENCH_KEEP")) {
    // For a look at the recordings and ffmpeg's logs afterwards.
    std::filesystem::copy(dir.path(), keep, std::filesystem::copy_options::recursive);
  }
  ::kill(painter, SIGTERM);
  ::waitpid(painter, nullptr, 0);

  auto median = [](const std::vector<Run>& runs, auto field) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(field(r));
    return test::median(values);
  };
  const auto pictures = [](const Run& r) { return r.pictures_per_s; };
  const auto cores = [](const Run& r) { return r.cores; };
  const auto steady = [](const Run& r) { return r.steady_per_s; };
  const auto painted = [](const Run& r) { return r.painted_per_s; };
  std::printf(
      "%ux%u, %.0f s, %d rounds, %d busy cores, load %s; medians: built-in %.2f pictures/s "
      "(steady %.2f) at %.2f cores; ffmpeg %.2f pictures/s (steady %.2f) at %.2f cores; painter "
      "%.1f/s; ratios built-in/ffmpeg: pictures %.3f, steady %.3f, cores %.2f\n",
      width, height, seconds, rounds, busy, load_average().c_str(), median(builtin_runs, pictures),
      median(builtin_runs, steady), median(builtin_runs, cores), median(ffmpeg_runs, pictures),
      median(ffmpeg_runs, steady), median(ffmpeg_runs, cores), median(ffmpeg_runs, painted),
      median(builtin_runs, pictures) / median(ffmpeg_runs, pictures),
      median(builtin_runs, steady) / median(ffmpeg_runs, steady),
      median(builtin_runs, cores) / median(ffmpeg_runs, cores));
  return 0;
}
