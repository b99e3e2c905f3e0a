// Hand-run measurement of an ffmpeg recording's sound against its picture, for the recorder's own
// ffmpeg processes, the single ffmpeg it ran before, and a plain one on the same screen and
// sound, one after the other. A feeder
// paints the screen white and at the same instant starts a loud click in the sound; afterwards
// the click's onset in the sound track is compared with the first white frame, and the lengths of
// both tracks with the time recorded.
//
//   ffmpeg_av_bench [seconds] [steady|bursty] [WxH] [rounds]
//
// steady: the "microphone" is the monitor of an output the feeder plays into (the output's clock
// keeps the sound in real time). bursty: a pipe source the feeder fills with 300 ms at a time.
// The picture is sampled 30 times a second: a perfect recorder gives offsets (sound minus
// picture) spread over about -33..0 ms.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/bench/flash_click.hpp"
#include "support/single_ffmpeg.hpp"
#include "record/ffmpeg.hpp"
#include "support/root_painter.hpp"
#include "support/test_servers.hpp"

using namespace brimlow;
using Clock = std::chrono::steady_clock;

namespace {

using Painter = test::RootPainter;

// The first bright frame after a dark one, by presentation time.
std::vector<double> picture_onsets(const std::filesystem::path& file) {
  const std::string gray =
      test::program_output({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v", "-vf",
                            "scale=8:8", "-pix_fmt", "gray", "-vsync", "passthrough", "-f",
                            "rawvideo", "-"})
          .value_or("");
  const std::string times =
      test::program_output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "packet=pts_time", "-of", "csv=p=0", file.string()})
          .value_or("");
  std::vector<double> pts;
  std::istringstream lines(times);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) pts.push_back(std::stod(line));
  }
  std::sort(pts.begin(), pts.end());
  std::vector<double> onsets;
  bool dark = true;
  for (std::size_t f = 0; (f + 1) * 64 <= gray.size() && f < pts.size(); ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < 64; ++i) sum += static_cast<std::uint8_t>(gray[f * 64 + i]);
    const bool bright = sum / 64 > 128;
    if (bright && dark) onsets.push_back(pts[f]);
    dark = !bright;
  }
  return onsets;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const bool bursty = argc > 2 && std::string(argv[2]) == "bursty";
  const std::string size = argc > 3 ? argv[3] : "640x480";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  auto x = test::XServer::start(size + "x24");
  if (!x) return std::fprintf(stderr, "no Xvfb\n"), 1;
  test::TempDir dir;
  const auto fifo = dir.path() / "source.fifo";
  test::SoundServer pulse;
  pulse.start({"module-null-sink sink_name=fake_sink rate=48000",
               "module-pipe-source source_name=pipe_source file=" + fifo.string() +
                   " format=s16le rate=48000 channels=2"});
  test::wait_until([&] { return pulse.listening() && std::filesystem::exists(fifo); }, {},
                   std::chrono::seconds(10));
  std::string source = "fake_sink.monitor";
  int feed = -1;
  pid_t player = 0;
  if (bursty) {
    source = "pipe_source";
    feed = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    int play[2];
    if (::pipe2(play, O_CLOEXEC) != 0) return 1;
    player = ::fork();
    if (player == 0) {
      ::dup2(play[0], 0);
      ::execlp("pacat", "pacat", "--playback", "-d", "fake_sink", "--latency-msec=10",
               "--format=s16le", "--rate=48000", "--channels=2", "--raw", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(play[0]);
    feed = play[1];
    // pacat reads only as fast as it plays: a default pipe (64 KiB, 0.34 s of sound) fills while
    // it connects and then delays every click by its whole content. A pipe of one page holds 21 ms.
    ::fcntl(feed, F_SETPIPE_SZ, 4096);
  }

  Painter painter(x->display);
  painter.paint(0x000000);
  std::atomic<bool> feeding{true};
  std::atomic<bool> armed{false};
  std::mutex feed_mutex;
  std::vector<double> feed_delays;  // guarded by feed_mutex: ms from each flash to its click at the source
  // 10 ms of sound every 10 ms (bursty: 300 ms every 300 ms, written at once), silence except the
  // clicks; once armed a click every 1.23 s, so clicks fall on every phase of a frame.
  std::thread feeder([&] {
    std::vector<std::int16_t> silence(480 * 2, 0), loud(480 * 2);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 40 < 20 ? 20000 : -20000;
    auto next = Clock::now();
    int countdown = -1, loud_left = 0, dark_in = -1;
    std::vector<std::int16_t> burst;
    bool click_waits = false;  // a click is in `burst`,
    Clock::time_point flashed;  // painted then,
    std::size_t click_at = 0;   // this many bytes into it
    while (feeding.load()) {
      std::this_thread::sleep_until(next);
      if (armed.load() && countdown < 0) countdown = 123;
      if (countdown == 0) {
        painter.paint(0xffffff);
        flashed = Clock::now();
        click_waits = true;
        click_at = burst.size() * 2;
        loud_left = 2;
        dark_in = 20;
      }
      if (countdown >= 0) --countdown;
      if (dark_in == 0) painter.paint(0x000000);
      if (dark_in >= 0) --dark_in;
      const auto& data = loud_left > 0 ? loud : silence;
      if (loud_left > 0) --loud_left;
      burst.insert(burst.end(), data.begin(), data.end());
      if (!bursty || burst.size() >= 30 * data.size()) {
        if (click_waits) {
          // The reader drains the pipe in real time: the click reaches it after what waits
          // ahead of it in the pipe and in this write.
          int queued = 0;
          ::ioctl(feed, FIONREAD, &queued);
          const double held = std::chrono::duration<double>(Clock::now() - flashed).count();
          std::lock_guard lock(feed_mutex);
          feed_delays.push_back(1000 * (held + static_cast<double>(queued + click_at) / 192000.0));
          click_waits = false;
        }
        (void)!::write(feed, burst.data(), burst.size() * 2);
        burst.clear();
      }
      next += std::chrono::milliseconds(10);
    }
  });

  const auto [width, height] = [&] {
    const auto cross = size.find('x');
    return std::pair{std::stoll(size.substr(0, cross)), std::stoll(size.substr(cross + 1))};
  }();
  util::MicChoice mic;
  mic.device = util::AudioInput{source, "bench", false};
  const record::FfmpegGeometry geometry{0, 0, width, height};
  armed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Each round records with both commands, ours first: the first recording after the source
  // appears meets a source that takes a while to deliver, the later ones do not.
  for (int round = 1; round <= rounds; ++round)
    for (const char* who : {"ours", "single", "plain"}) {
      const auto output = dir.path() / (std::string(who) + std::to_string(round) + ".mp4");
      std::ofstream(output).close();
      platform::ChildCommand command;
      command.program = "/usr/bin/ffmpeg";
      record::FfmpegParts ours;
      if (std::string(who) == "ours") {
        ours = record::ffmpeg_parts(command.program, geometry, x->display, mic, output,
                                    std::chrono::system_clock::now());
      } else if (std::string(who) == "single") {
        command.args = single_ffmpeg_arguments(size, x->display, source, output,
                                               std::chrono::system_clock::now());
      } else {
        command.args = {"-hide_banner", "-loglevel",   "error",        "-nostats", "-progress",
                        "pipe:1",       "-y",          "-f",           "x11grab",  "-framerate",
                        "30",           "-video_size", size,           "-i",       x->display,
                        "-f",           "pulse",       "-i",           source,     "-c:v",
                        "libx264",      "-preset",     "veryfast",     "-pix_fmt", "yuv420p",
                        "-c:a",         "aac",         output.string()};
      }
      const auto started = Clock::now();
      std::optional<std::string> problem;
      Clock::time_point stopped;
      if (std::string(who) == "ours") {
        auto recorder = record::run_ffmpeg_recorder(std::move(ours), output);
        if (!recorder) return std::fprintf(stderr, "%s\n", recorder.error().c_str()), 1;
        std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
        stopped = Clock::now();
        problem = (*recorder)->stop();
      } else {
        const auto interrupted =
            run_until_interrupted(command, started, std::chrono::duration<double>(seconds));
        if (!interrupted) return std::fprintf(stderr, "%s\n", interrupted.error().c_str()), 1;
        stopped = *interrupted;
      }
      const double finish_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - stopped).count();
      const double recorded = std::chrono::duration<double>(stopped - started).count();
      auto content = platform::probe_video(output);
      const auto sound = sound_onsets(output);
      const auto picture = picture_onsets(output);
      auto offsets = click_offsets(picture, sound);
      std::sort(offsets.begin(), offsets.end());
      std::printf(
          "%s (round %d) %s %.0fs %s: stop->file complete %.0f ms; recorded %.2f s, video %.2f s, "
          "sound %.2f s (video-sound %+.2f s); %zu "
          "flashes, %zu clicks, %zu paired; sound minus picture median %+.0f ms, range "
          "%+.0f..%+.0f "
          "ms%s%s\n",
          who, round, bursty ? "bursty" : "steady", seconds, size.c_str(), finish_ms, recorded,
          content ? content->seconds : -1, content ? content->audio_seconds : -1,
          content ? content->seconds - content->audio_seconds : 0, picture.size(), sound.size(),
          offsets.size(), median(offsets), offsets.empty() ? 0 : offsets.front(),
          offsets.empty() ? 0 : offsets.back(), problem ? "; " : "",
          problem ? problem->c_str() : "");
      std::fflush(stdout);
    }
  feeding = false;
  if (bursty) {
    // Nobody reads the source once the recordings are over: drain it so the feeder's last
    // write returns.
    const int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::atomic<bool> joined{false};
    std::thread drainer([&] {
      char sink[65536];
      while (!joined.load()) {
        if (::read(drain, sink, sizeof sink) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    feeder.join();
    joined = true;
    drainer.join();
    ::close(drain);
  } else {
    feeder.join();
  }
  std::sort(feed_delays.begin(), feed_delays.end());
  if (!feed_delays.empty()) {
    std::printf("the feeder's clicks reached the source %.0f ms (median; %.0f..%.0f) after their flash\n",
                median(feed_delays), feed_delays.front(), feed_delays.back());
  }
  ::close(feed);
  if (player) {
    ::kill(player, SIGTERM);
    ::waitpid(player, nullptr, 0);
  }
  return 0;
}
