// Hand-run measurement of how far sound and picture of a built-in recording lie apart. A feeder
// paints the screen white and, at the same instant, starts a loud click in the microphone (a
// sound-server pipe source it feeds in real time); after the recording the click's onset in the
// sound track is compared with the first white frame.
//
//   av_offset_bench [clicks]
//
// The picture is sampled 30 times a second, so the white frame comes 0-33 ms after the paint
// (about 17 ms on average) even when nothing else delays it: a perfect recorder gives offsets
// spread over about -33..0 ms (sound minus picture).

#include <fcntl.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "builtin_recorder/builtin_recorder.hpp"
#include "platform/monitors/monitors.hpp"
#include "support/root_painter.hpp"
#include "support/test_servers.hpp"

using namespace brimlow;
using WallClock = std::chrono::steady_clock;

namespace {

using Painter = test::RootPainter;

}  // namespace

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::atoi(argv[1]) : 10;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  auto x = test::XServer::start("640x480x24");
  if (!x) return std::fprintf(stderr, "no Xvfb\n"), 1;
  test::TempDir dir;
  // The "microphone" is the monitor of an output that the feeder plays into: the output's clock
  // keeps the sound in real time. Playing adds pacat's 10 ms of buffering to the sound's delay.
  test::SoundServer pulse;
  pulse.start({"module-null-sink sink_name=fake_sink rate=48000"});
  test::wait_until([&] { return pulse.listening(); }, {}, std::chrono::seconds(10));
  int play[2];
  if (::pipe2(play, O_CLOEXEC) != 0) return 1;
  const pid_t player = ::fork();
  if (player == 0) {
    ::dup2(play[0], 0);
    ::execlp("pacat", "pacat", "--playback", "-d", "fake_sink", "--latency-msec=10",
             "--format=s16le", "--rate=48000", "--channels=2", "--raw",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(play[0]);

  Painter painter(x->display);
  painter.paint(0x000000);
  // The feeder: 10 ms of sound every 10 ms, silence except the clicks. Once armed it clicks every
  // 1.23 s (not a whole number of frame periods, so the clicks fall on every phase of a frame).
  std::atomic<bool> feeding{true};
  std::atomic<bool> armed{false};
  std::atomic<int> clicked{0};
  std::thread feeder([&] {
    const int fd = play[1];
    std::vector<std::int16_t> silence(480 * 2, 0), loud(480 * 2);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 40 < 20 ? 20000 : -20000;
    auto next = WallClock::now();
    int countdown = -1;
    int loud_left = 0;
    int dark_in = -1;
    while (feeding.load()) {
      std::this_thread::sleep_until(next);
      if (armed.load() && countdown < 0 && clicked.load() < clicks) countdown = 123;
      if (countdown == 0) {
        painter.paint(0xffffff);
        loud_left = 2;
        dark_in = 20;
        clicked.fetch_add(1);
      }
      if (countdown >= 0) --countdown;
      if (dark_in == 0) painter.paint(0x000000);
      if (dark_in >= 0) --dark_in;
      const auto& data = loud_left > 0 ? loud : silence;
      if (loud_left > 0) --loud_left;
      (void)!::write(fd, data.data(), data.size() * 2);
      next += std::chrono::milliseconds(10);
    }
    ::close(fd);
  });

  auto monitors = platform::make_x11_monitor_source(x->display, 1.0);
  auto listed = (*monitors)->list_monitors();
  util::RecordRequest request;
  request.monitor.id = listed->front().id;
  request.width = 640;
  request.height = 480;
  const auto output = dir.path() / "av.mp4";
  std::ofstream(output).close();
  util::MicChoice mic;
  mic.device = util::AudioInput{"fake_sink.monitor", "monitor", false};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto handle =
      builtin_recorder::start_builtin_recorder({monitors->get(), x->display}, request, output, mic);
  if (!handle) return std::fprintf(stderr, "%s\n", handle.error().c_str()), 1;
  if (mic.issue) return std::fprintf(stderr, "%s\n", mic.issue->c_str()), 1;
  armed = true;
  test::wait_until([&] { return clicked.load() >= clicks; }, {},
                   std::chrono::seconds(clicks * 2 + 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stopped = builtin_recorder::stop_builtin_recorder(*handle);
  feeding = false;
  feeder.join();
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  if (stopped.problem) return std::fprintf(stderr, "%s\n", stopped.problem->c_str()), 1;

  // Onsets in the sound: the first loud sample after at least 0.5 s of quiet.
  const std::string pcm =
      test::program_output({"ffmpeg", "-v", "error", "-i", output.string(), "-map", "0:a", "-ac",
                            "1", "-ar", "48000", "-f", "s16le", "-"})
          .value_or("");
  std::vector<double> sound;
  std::size_t quiet = 24000;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                                  (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    if (std::abs(sample) > 8000) {
      if (quiet >= 24000) sound.push_back(static_cast<double>(i / 2) / 48000.0);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  // Onsets in the picture: the first bright frame after a dark one.
  const std::string gray =
      test::program_output({"ffmpeg", "-v", "error", "-i", output.string(), "-map", "0:v", "-vf",
                            "scale=8:8", "-pix_fmt", "gray", "-f", "rawvideo", "-"})
          .value_or("");
  std::vector<double> picture;
  bool dark = true;
  for (std::size_t f = 0; (f + 1) * 64 <= gray.size(); ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < 64; ++i) sum += static_cast<std::uint8_t>(gray[f * 64 + i]);
    const bool bright = sum / 64 > 128;
    if (bright && dark) picture.push_back(static_cast<double>(f) / 30.0);
    dark = !bright;
  }
  std::printf("%zu clicks heard, %zu flashes seen\n", sound.size(), picture.size());
  std::vector<double> offsets;
  for (std::size_t k = 0; k < std::min(sound.size(), picture.size()); ++k) {
    offsets.push_back((sound[k] - picture[k]) * 1000);
    std::printf("click %zu: sound %.3f s, picture %.3f s, sound minus picture %+.1f ms\n", k,
                sound[k], picture[k], offsets.back());
  }
  if (offsets.empty()) return 1;
  std::sort(offsets.begin(), offsets.end());
  double mean = 0;
  for (double o : offsets) mean += o;
  mean /= static_cast<double>(offsets.size());
  std::printf(
      "sound minus picture: median %+.1f ms, mean %+.1f ms, range %+.1f..%+.1f ms (a perfect "
      "recorder: about -17 ms mean, -33..0)\n",
      offsets[offsets.size() / 2], mean, offsets.front(), offsets.back());
  return 0;
}
