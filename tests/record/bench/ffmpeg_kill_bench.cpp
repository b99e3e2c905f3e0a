// Hand-run measurement of what a killed or stopped screen grab costs: the recorder's picture
// command (its own fragments) and a plain ffmpeg (an ordinary MP4, finished on SIGTERM) record
// one time-coded screen side by side; at one instant the recorder's ffmpeg is killed (SIGKILL), or
// stopped (SIGSTOP, then killed a second later, as the stop does), and the plain one is told
// SIGTERM. The recorder's file is cut to what plays, as the finish does. For each round, and as
// medians, it prints how long before the fault the last instant each file shows lies (ms).
//
//   ffmpeg_kill_bench [rounds] [kill|stop] [WxH] [seconds before the fault] [fragment us]
//
// The fragment length replaces the recorder's own (200000), to compare with another.

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/mp4/mp4.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "support/test_servers.hpp"
#include "support/time_code.hpp"

using namespace brimlow;

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The latest instant the file's pictures show, or none.
std::optional<std::int64_t> last_instant(const std::filesystem::path& file, std::int64_t near) {
  return test::summarize_codes(test::read_coded_pictures(file, near), near).last;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool stop = argc > 2 && std::string(argv[2]) == "stop";
  const std::string size = argc > 3 ? argv[3] : "1920x1080";
  const double before = argc > 4 ? std::atof(argv[4]) : 3;
  const std::string fragment = argc > 5 ? argv[5] : "";
  auto x = test::XServer::start(size + "x24");
  if (!x) return std::fprintf(stderr, "no Xvfb\n"), 1;
  test::TimeCodePainter painter(x->display);
  if (!painter.painting())
    return std::fprintf(stderr, "cannot paint on %s\n", x->display.c_str()), 1;
  test::TempDir dir;
  const auto cross = size.find('x');
  const record::FfmpegGeometry geometry{0, 0, std::stoll(size.substr(0, cross)),
                                        std::stoll(size.substr(cross + 1))};
  std::vector<double> ours_lost;
  std::vector<double> plain_lost;
  for (int round = 1; round <= rounds; ++round) {
    const auto ours_file = dir.path() / fmt::format("ours{}.mp4", round);
    const auto plain_file = dir.path() / fmt::format("plain{}.mp4", round);
    auto ours = record::ffmpeg_parts("/usr/bin/ffmpeg", geometry, x->display, {}, ours_file,
                                     std::chrono::system_clock::now())
                    .picture;
    if (!fragment.empty()) {
      const auto at = std::find(ours.args.begin(), ours.args.end(), "-frag_duration");
      if (at != ours.args.end()) at[1] = fragment;
    }
    platform::ChildCommand plain;
    plain.program = "/usr/bin/ffmpeg";
    plain.args = {"-hide_banner", "-loglevel", "error",
                  "-y",           "-f",        "x11grab",
                  "-framerate",   "30",        "-video_size",
                  size,           "-i",        x->display,
                  "-c:v",         "libx264",   "-preset",
                  "veryfast",     "-tune",     "zerolatency",
                  "-pix_fmt",     "yuv420p",   plain_file.string()};
    auto ours_child = platform::spawn_child(ours);
    auto plain_child = platform::spawn_child(plain);
    if (!ours_child || !plain_child) return std::fprintf(stderr, "cannot start ffmpeg\n"), 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(before));
    const std::int64_t fault = test::code_clock_ms();
    ::kill((*ours_child)->pid(), stop ? SIGSTOP : SIGKILL);
    (*plain_child)->signal(SIGTERM);
    if (stop) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::kill((*ours_child)->pid(), SIGKILL);
    }
    for (auto* child : {&*ours_child, &*plain_child}) {
      while ((*child)->poll() != platform::ChildState::kExited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    (void)platform::keep_interrupted_mp4(ours_file);
    const auto ours_last = last_instant(ours_file, fault);
    const auto plain_last = last_instant(plain_file, fault);
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("round %d %s %s after %.1f s (load %.1f): recorder's last picture %s, plain %s\n",
                round, stop ? "stop" : "kill", size.c_str(), before, load,
                ours_last ? fmt::format("{} ms before", fault - *ours_last).c_str() : "none",
                plain_last ? fmt::format("{} ms before", fault - *plain_last).c_str() : "none");
    std::fflush(stdout);
    if (ours_last) ours_lost.push_back(static_cast<double>(fault - *ours_last));
    if (plain_last) plain_lost.push_back(static_cast<double>(fault - *plain_last));
  }
  std::printf(
      "median over %zu rounds: recorder's last picture %.0f ms before the fault, plain "
      "ffmpeg's %.0f ms\n",
      ours_lost.size(), median(ours_lost), median(plain_lost));
  return 0;
}
