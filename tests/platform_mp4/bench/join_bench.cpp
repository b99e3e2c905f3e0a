// Hand-run measurement of the join of a recording's two parts: its time and its peak memory,
// each round in a child process of its own so that one round's memory does not count in the
// next. Prints every round, the medians and the load before and after.
//
//   join_bench PICTURE SOUND|- OUTPUT [rounds] [sound_until_seconds]
//
// Parts as the recorder writes them can be made with ffmpeg ($F: -movflags
// frag_keyframe+delay_moov+default_base_moof), for instance about 3 GB of 4K: a short clip,
// then copied over and over.
//   ffmpeg -f lavfi -i testsrc2=size=3840x2160:rate=30 -t 10.8 -c:v libx264 -preset superfast
//     -pix_fmt yuv420p $F -frag_duration 1000000 clip.mp4
//   ffmpeg -stream_loop 54 -i clip.mp4 -c copy $F -frag_duration 1000000 picture.mp4
//   ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 594 -c:a aac -b:a 128k
//     $F -frag_duration 250000 sound.mp4
// The sound ending early: the same sound part with -t 3.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/mp4/join.hpp"
#include "support/bench_timing.hpp"

namespace {

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: join_bench PICTURE SOUND|- OUTPUT [rounds] [sound_until]\n");
    return 2;
  }
  const std::filesystem::path picture = argv[1];
  std::optional<std::filesystem::path> sound;
  if (std::string(argv[2]) != "-") sound = argv[2];
  const std::filesystem::path output = argv[3];
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
  std::optional<double> until;
  if (argc > 5) until = std::stod(argv[5]);

  fmt::print("load before: {}\n", load());
  std::vector<double> times, cpu, peaks;
  for (int round = 0; round < rounds; ++round) {
    // Each round writes a new file, as a recording's join does: replacing the last round's
    // would add the freeing of its blocks to the rename.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      auto joined = brimlow::platform::join_recording(picture, sound, output, until);
      if (!joined) std::fprintf(stderr, "join failed: %s\n", joined.error().text.c_str());
      std::fflush(nullptr);
      ::_exit(joined ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || status != 0) return 1;
    times.push_back(brimlow::test::since(start));
    peaks.push_back(static_cast<double>(usage.ru_maxrss) / 1024);
    auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3;
    };
    cpu.push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
    fmt::print("round {}: {:.0f} ms, cpu {:.0f} ms, peak {:.1f} MB\n", round + 1, times.back(),
               cpu.back(), peaks.back());
  }
  std::error_code error;
  fmt::print("output: {:.1f} MB\n",
             static_cast<double>(std::filesystem::file_size(output, error)) / 1e6);
  fmt::print("median: {:.0f} ms, cpu {:.0f} ms, peak {:.1f} MB\n", brimlow::test::median(times),
             brimlow::test::median(cpu), brimlow::test::median(peaks));
  fmt::print("load after: {}\n", load());
  return 0;
}
