// Hand-run measurement of the ffmpeg recorder's picture and stop, against a plain single ffmpeg
// with the same grab and microphone told SIGINT at the same point. The screen changes colour
// about 50 times a second, so every grabbed frame should differ from the one before.
//
//   ffmpeg_stop_bench [seconds] [steady|bursty|none] [WxH] [rounds] [freeze]
//
// steady: a source that delivers silence at a steady pace; bursty: one that hands over about 2 s
// at a time; none: no microphone. Reports for each recording: new pictures of frames, the
// longest run of repeated pictures, how long the stop took until the file was complete, and
// where the last picture lies against the stop instant (its stamp counts from the start).
// freeze: halfway through, the recorder's screen grab is stopped (SIGSTOP); reports how long the
// recorder took to name it and how long the stop then took.

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "support/single_ffmpeg.hpp"
#include "record/ffmpeg.hpp"
#include "support/root_painter.hpp"
#include "support/test_servers.hpp"

using namespace brimlow;
using Clock = std::chrono::steady_clock;

namespace {

struct Pictures {
  int frames = 0;
  int fresh = 0;             // frames that differ from the one before
  double longest_still = 0;  // the longest time, in seconds, one picture stayed on
};

Pictures count_pictures(const std::filesystem::path& file) {
  // Every frame as stored, with its time: the recorder's may come at any pace.
  const std::string md5 =
      test::program_output({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v",
                            "-fps_mode", "passthrough", "-f", "framemd5", "-"})
          .value_or("");
  Pictures result;
  std::istringstream lines(md5);
  std::string previous;
  double base = 1.0 / 30, shown_at = 0, last_at = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#tb 0: ")) {
      const auto slash = line.find('/');
      base = std::stod(line.substr(7, slash - 7)) / std::stod(line.substr(slash + 1));
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    if (fields.size() < 6) continue;
    const double at = std::stod(fields[2]) * base;
    const std::string hash = fields[5].substr(fields[5].find_first_not_of(' '));
    ++result.frames;
    if (hash != previous) {
      if (result.frames > 1) result.longest_still = std::max(result.longest_still, at - shown_at);
      ++result.fresh;
      shown_at = at;
    }
    last_at = at;
    previous = hash;
  }
  result.longest_still = std::max(result.longest_still, last_at - shown_at);
  return result;
}

double last_picture(const std::filesystem::path& file) {
  std::istringstream times(
      test::program_output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "packet=pts_time", "-of", "csv=p=0", file.string()})
          .value_or(""));
  double last = -1;
  for (std::string line; std::getline(times, line);) {
    if (!line.empty()) last = std::max(last, std::stod(line));
  }
  return last;
}

// This process's ffmpeg children, oldest first.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) {
      std::string name;
      std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
      if (name == "ffmpeg") found.push_back(pid);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8;
  const std::string source = argc > 2 ? argv[2] : "bursty";
  const std::string size = argc > 3 ? argv[3] : "1920x1080";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  const bool freeze = argc > 5 && std::string(argv[5]) == "freeze";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  auto x = test::XServer::start(size + "x24");
  if (!x) return std::fprintf(stderr, "no Xvfb\n"), 1;
  test::TempDir dir;
  test::SoundServer pulse;
  const bool sound = source != "none";
  if (sound) {
    pulse.start({source == "bursty" ? "module-sine-source source_name=mic"
                                    : "module-null-source source_name=mic rate=48000 channels=2"});
    test::wait_until([&] { return pulse.listening(); }, {}, std::chrono::seconds(10));
  }
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    test::RootPainter paint(x->display);
    std::uint32_t colour = 1;
    while (painting.load()) {
      colour = colour * 1103515245u + 12345u;
      paint.paint(colour & 0xffffff);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto cross = size.find('x');
  const record::FfmpegGeometry geometry{0, 0, std::stoll(size.substr(0, cross)),
                                        std::stoll(size.substr(cross + 1))};
  util::MicChoice mic;
  if (sound) mic.device = util::AudioInput{"mic", "bench", false};
  for (int round = 1; round <= rounds; ++round) {
    for (const std::string who : {"ours", "plain"}) {
      const auto output = dir.path() / fmt::format("{}{}.mp4", who, round);
      std::ofstream(output).close();
      const auto wall = std::chrono::system_clock::now();
      const auto started = Clock::now();
      std::optional<std::string> problem;
      Clock::time_point stopped;
      if (who == "ours") {
        auto recorder = record::run_ffmpeg_recorder(
            record::ffmpeg_parts("/usr/bin/ffmpeg", geometry, x->display, mic, output, wall),
            output);
        if (!recorder) return std::fprintf(stderr, "%s\n", recorder.error().c_str()), 1;
        if (freeze) {
          std::atomic<bool> named{false};
          std::string cause;
          (*recorder)->watch([&](const std::string& text) {
            cause = text;
            named = true;
          });
          std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds / 2));
          const auto kids = children();
          if (!kids.empty()) ::kill(kids.front(), SIGSTOP);
          const auto frozen = Clock::now();
          test::wait_until([&] { return named.load(); }, {}, std::chrono::seconds(120));
          std::printf("froze process %d: named after %.1f s: %s\n", kids.empty() ? 0 : kids.front(),
                      std::chrono::duration<double>(Clock::now() - frozen).count(),
                      named ? cause.c_str() : "(not named)");
        }
        std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
        stopped = Clock::now();
        problem = (*recorder)->stop();
      } else {
        platform::ChildCommand command;
        command.program = "/usr/bin/ffmpeg";
        command.args = single_ffmpeg_arguments(size, x->display, sound ? "mic" : "", output, wall);
        const auto interrupted =
            run_until_interrupted(command, started, std::chrono::duration<double>(seconds));
        if (!interrupted) return std::fprintf(stderr, "%s\n", interrupted.error().c_str()), 1;
        stopped = *interrupted;
      }
      const double finish_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
      const double stop_at = std::chrono::duration<double>(stopped - started).count();
      const auto pictures = count_pictures(output);
      const auto content = platform::probe_video(output);
      // Without sound a plain ffmpeg's stamps start at 0, not at the start.
      const double last = last_picture(output);
      double load = 0;
      std::ifstream("/proc/loadavg") >> load;
      std::printf(
          "%s round %d %s %s %.0fs (load %.1f): %d new of %d frames, longest still %.0f ms; "
          "stop->file complete %.0f ms; last picture %+.0f ms from the "
          "stop%s; video %.2f s, sound %.2f s%s%s\n",
          who.c_str(), round, source.c_str(), size.c_str(), seconds, load, pictures.fresh,
          pictures.frames, pictures.longest_still * 1000, finish_ms, (last - stop_at) * 1000,
          sound ? "" : " (stamps from its first picture)", content ? content->seconds : -1,
          content ? content->audio_seconds : -1, problem ? "; " : "",
          problem ? problem->c_str() : "");
      std::fflush(stdout);
    }
  }
  painting = false;
  painter.join();
  return 0;
}
