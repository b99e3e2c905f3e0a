// Hand-run benchmark of the screen recorders side by side, on one time-coded screen with one
// microphone: the program with ffmpeg configured and with its built-in recorder, the same from an
// earlier build (--prev), and a plain ffmpeg, all started and stopped at the same instants. For
// each size, sound source and load it prints one row per recorder and round, then the medians:
//
//   new      pictures showing a new instant of the time code (and per second recorded)
//   first    the first instant shown, after the start was handed over (ms)
//   last     the stop instant minus the last instant shown (ms; negative: picture after the stop)
//   still    the longest stand-still: most ms between two consecutive new instants
//   past     pictures showing an instant after the stop
//   hand     ms from the stop command's start until the stop reached the program (its log names
//            the instant; a build that does not is held against the command's start). The
//            program's rows measure last and past from that instant, plain ffmpeg's from its
//            SIGINT at the command's start
//   final    ms from the stop until the file is final (the program's log says "recorded", or
//            plain ffmpeg ended)
//   a-v      sound minus picture (ms, median over the flashes; steady source only): the screen
//            below the code flashes white as a click starts in the sound
//
//   record_bench [--sizes 1920x1080,2560x1440,3840x2160] [--sources steady,bursty]
//                [--loads quiet,cpu8] [--seconds 8] [--rounds 3] [--program build/brimlow]
//                [--prev OTHER/build/brimlow] [--only program-ffmpeg,program-builtin,prev-ffmpeg,
//                prev-builtin,plain]
//
// steady: a null output's monitor remapped as the source "mic", fed in real time by pacat with
// silence and clicks. bursty: module-sine-source, which hands over about 2 s at a time. cpu8:
// beside `stress-ng --cpu 8`.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "record/bench/flash_click.hpp"
#include "support/bench_timing.hpp"
#include "support/test_servers.hpp"
#include "support/time_code.hpp"

using namespace brimlow;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Sound minus picture in ms, the median over the flashes paired with a click; NaN without any.
double sound_minus_picture(const std::filesystem::path& file,
                           const std::vector<test::CodedPicture>& pictures) {
  std::vector<double> flashes;
  bool dark = true;
  for (const auto& picture : pictures) {
    if (picture.bright && dark) flashes.push_back(picture.seconds);
    dark = !picture.bright;
  }
  const auto offsets = click_offsets(flashes, sound_onsets(file));
  return offsets.empty() ? NAN : test::median(offsets);
}

// One recorder's measures in one round.
struct Row {
  bool ok = false;
  std::string problem;
  double fresh = 0, per_second = 0, first = 0, last = 0, still = 0, past = 0, final_ms = 0,
         av = NAN, hand = NAN;
  std::size_t unreadable = 0, pictures = 0;
};

std::string show(double value, const char* format = "{:.0f}") {
  return std::isnan(value) ? "-" : fmt::format(fmt::runtime(format), value);
}

void print_row(const std::string& who, const std::string& label, const Row& row) {
  if (!row.ok) {
    std::printf("  %-16s %-7s FAILED: %s\n", who.c_str(), label.c_str(), row.problem.c_str());
    return;
  }
  std::printf(
      "  %-16s %-7s new %4s (%5s/s)  first %6s  last %6s  still %5s  past %3s  hand %3s  "
      "final %5s  a-v %5s%s\n",
      who.c_str(), label.c_str(), show(row.fresh).c_str(), show(row.per_second, "{:.1f}").c_str(),
      show(row.first, "{:+.0f}").c_str(), show(row.last, "{:+.0f}").c_str(),
      show(row.still).c_str(), show(row.past).c_str(), show(row.hand).c_str(),
      show(row.final_ms).c_str(),
      show(row.av, "{:+.0f}").c_str(),
      row.unreadable
          ? fmt::format("  ({} of {} pictures unreadable)", row.unreadable, row.pictures).c_str()
          : "");
  std::fflush(stdout);
}

// The program, idle in a home of its own, started before the rounds; each round hands it
// --record-full and --stop-record as a second instance would.
struct ProgramUnderTest {
  std::string program;
  std::unique_ptr<test::TempDir> home = std::make_unique<test::TempDir>();
  std::optional<test::ChildProcess> process;

  std::filesystem::path log() const { return home->path() / "log.txt"; }
  std::filesystem::path shots() const { return home->path() / "shots"; }
  std::string text() const { return test::read_text(log()); }
  std::size_t count(const std::string& what) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

  std::optional<test::ChildProcess> run(const std::vector<std::string>& args) const {
    const auto root = home->path();
    std::vector<std::string> argv{"env",
                                  "HOME=" + root.string(),
                                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                                  "XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                  "BRIMLOW_DEBUG=1",
                                  program};
    argv.insert(argv.end(), args.begin(), args.end());
    const int fd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto child = test::ChildProcess::spawn(argv, -1, fd);
    ::close(fd);
    return child;
  }

  bool start(bool with_ffmpeg) {
    const auto root = home->path();
    std::filesystem::create_directories(root / "config" / "com.brimlow");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(shots());
    std::ofstream(root / "config" / "com.brimlow" / "settings.json")
        << fmt::format(R"({{"welcomeShown": true, "autostart": false, "cliTriggers": true, )"
                       R"("checkUpdates": false, "lastVersion": "1.2.1", "ffmpegPath": "{}", )"
                       R"("mic": true, "saveDir": "{}"}})",
                       with_ffmpeg ? "/usr/bin/ffmpeg" : "", shots().string())
        << "\n";
    process = run({});
    return process && test::wait_until(
                          [&] {
                            const std::string all = text();
                            return all.find("settings page ready") != std::string::npos ||
                                   all.find("tray") != std::string::npos;
                          },
                          {}, std::chrono::seconds(180));
  }

  std::optional<std::filesystem::path> recording() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(shots(), ignored)) {
      if (entry.path().extension() == ".mp4") return entry.path();
    }
    return std::nullopt;
  }
};

// The sound server's microphone: steady (an output's monitor, fed with clicks in real time) or
// bursty (a sine source).
struct Microphone {
  test::SoundServer server;
  pid_t player = 0;
  int feed = -1;
  std::thread feeder;
  std::atomic<bool> feeding{true};

  bool start(bool bursty, test::TimeCodePainter& painter) {
    if (bursty) {
      server.start({"module-sine-source source_name=mic rate=48000"});
    } else {
      server.start({"module-null-sink sink_name=out rate=48000 channels=2",
                    "module-remap-source source_name=mic master=out.monitor"});
    }
    if (!test::wait_until(
            [&] {
              return test::run_command({"pactl", "info"}) == 0;
            },
            {}, std::chrono::seconds(20))) {
      return false;
    }
    test::run_command({"pactl", "set-default-source", "mic"});
    if (bursty) return true;
    int play[2];
    if (::pipe2(play, O_CLOEXEC) != 0) return false;
    player = ::fork();
    if (player == 0) {
      ::dup2(play[0], 0);
      ::execlp("pacat", "pacat", "--playback", "-d", "out", "--latency-msec=10", "--format=s16le",
               "--rate=48000", "--channels=2", "--raw", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(play[0]);
    feed = play[1];
    // pacat reads only as fast as it plays: a pipe of one page holds 21 ms, not a third of a
    // second that would delay every click.
    ::fcntl(feed, F_SETPIPE_SZ, 4096);
    // 10 ms of silence every 10 ms; a click of 20 ms, with a flash of 200 ms, every 1.23 s, so
    // that clicks fall on every phase of a frame.
    feeder = std::thread([this, &painter] {
      std::vector<std::int16_t> silence(480 * 2, 0), loud(480 * 2);
      for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 40 < 20 ? 20000 : -20000;
      auto next = Clock::now();
      for (int tick = 1; feeding.load(); ++tick) {
        std::this_thread::sleep_until(next);
        const int phase = tick % 123;
        if (phase == 0) painter.set_flash(true);
        if (phase == 20) painter.set_flash(false);
        const auto& data = phase < 2 ? loud : silence;
        (void)!::write(feed, data.data(), data.size() * 2);
        next += std::chrono::milliseconds(10);
      }
    });
    return true;
  }
  ~Microphone() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
    if (feed >= 0) ::close(feed);
    if (player > 0) {
      ::kill(player, SIGTERM);
      ::waitpid(player, nullptr, 0);
    }
  }
};

struct Options {
  std::vector<std::string> sizes{"1920x1080", "2560x1440", "3840x2160"};
  std::vector<std::string> sources{"steady", "bursty"};
  std::vector<std::string> loads{"quiet", "cpu8"};
  std::vector<std::string> only{"program-ffmpeg", "program-builtin", "prev-ffmpeg", "prev-builtin",
                                "plain"};
  double seconds = 8;
  int rounds = 3;
  std::string program = "build/brimlow";
  std::string prev;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

void run_case(const Options& options, const std::string& size, const std::string& source,
              const std::string& load) {
  const bool bursty = source == "bursty";
  std::printf("%s, %s source, %s, %.0f s x %d (load %s before):\n", size.c_str(), source.c_str(),
              load.c_str(), options.seconds, options.rounds, load_average().c_str());
  std::fflush(stdout);
  auto x = test::XServer::start(size + "x24");
  if (!x) {
    std::printf("  no Xvfb\n");
    return;
  }
  ::setenv("DISPLAY", x->display.c_str(), 1);
  test::TimeCodePainter painter(x->display);
  Microphone mic;
  if (!painter.painting() || !mic.start(bursty, painter)) {
    std::printf("  no painter or no sound server\n");
    return;
  }
  std::optional<test::ChildProcess> stress;
  if (load == "cpu8") stress = test::ChildProcess::spawn({"stress-ng", "--cpu", "8", "--quiet"});

  // Who records, in the order of --only.
  std::vector<std::string> names;
  std::map<std::string, ProgramUnderTest> programs;
  for (const auto& who : options.only) {
    const bool prev = who.rfind("prev-", 0) == 0;
    if (prev && options.prev.empty()) continue;
    if (who != "plain") {
      ProgramUnderTest& p = programs[who];
      p.program = prev ? options.prev : options.program;
      if (!p.start(who.ends_with("-ffmpeg"))) {
        std::printf("  %s did not start: %s\n", who.c_str(), p.text().c_str());
        programs.erase(who);
        continue;
      }
    }
    names.push_back(who);
  }
  test::TempDir plain_dir;
  const auto plain_file = plain_dir.path() / "plain.mp4";

  std::map<std::string, std::vector<Row>> rows;
  for (int round = 1; round <= options.rounds; ++round) {
    std::map<std::string, std::size_t> ended_before, failed_before;
    for (auto& [who, p] : programs) {
      failed_before[who] = p.count("[record] recording failed");
      ended_before[who] = p.count("[brimlow] recorded ") + failed_before[who];
    }
    std::vector<test::ChildProcess> commands;
    std::optional<test::ChildProcess> plain;
    const std::int64_t start_ms = test::code_clock_ms();
    for (auto& [who, p] : programs) {
      if (auto c = p.run({"--record-full"})) commands.push_back(std::move(*c));
    }
    if (std::ranges::count(names, "plain")) {
      plain = test::ChildProcess::spawn(
          {"ffmpeg",   "-y",         "-loglevel", "error",       "-f",
           "x11grab",  "-framerate", "30",        "-video_size", size,
           "-i",       x->display,   "-f",        "pulse",       "-i",
           "default",  "-c:v",       "libx264",   "-preset",     "veryfast",
           "-pix_fmt", "yuv420p",    "-c:a",      "aac",         plain_file.string()});
    }
    std::this_thread::sleep_until(Clock::time_point(std::chrono::milliseconds(start_ms)) +
                                  std::chrono::duration<double>(options.seconds));

    const std::int64_t stop_ms = test::code_clock_ms();
    for (auto& [who, p] : programs) {
      if (auto c = p.run({"--stop-record"})) commands.push_back(std::move(*c));
    }
    if (plain) plain->signal(SIGINT);
    // Each one's file is final once its log says so, or plain ffmpeg has ended.
    std::map<std::string, double> final_ms;
    test::wait_until(
        [&] {
          for (auto& [who, p] : programs) {
            if (!final_ms.contains(who) &&
                p.count("[brimlow] recorded ") + p.count("[record] recording failed") >
                    ended_before[who]) {
              final_ms[who] = static_cast<double>(test::code_clock_ms() - stop_ms);
            }
          }
          if (plain && !final_ms.contains("plain") && !plain->running()) {
            final_ms["plain"] = static_cast<double>(test::code_clock_ms() - stop_ms);
          }
          return final_ms.size() == names.size();
        },
        {}, std::chrono::seconds(90));
    for (auto& command : commands) command.wait(std::chrono::seconds(30));
    if (plain) plain->wait(std::chrono::seconds(30));

    for (const auto& who : names) {
      Row row;
      std::optional<std::filesystem::path> file;
      if (who == "plain") {
        if (std::filesystem::exists(plain_file)) file = plain_file;
      } else {
        file = programs[who].recording();
      }
      if (!final_ms.contains(who)) {
        row.problem = "not final after 90 s";
      } else if (!file) {
        row.problem = "no file";
      } else {
        // Where the program names the instant the stop reached it, that is its stop.
        std::int64_t stop_at = stop_ms;
        if (who != "plain") {
          const std::string said = "the stop reached the recording at ";
          const std::string all = programs[who].text();
          if (const auto at = all.rfind(said); at != std::string::npos) {
            const std::int64_t received = std::atoll(all.c_str() + at + said.size());
            if (received >= stop_ms) stop_at = received;
          }
        }
        const auto pictures = test::read_coded_pictures(*file, start_ms);
        const auto summary = test::summarize_codes(pictures, stop_at);
        if (!summary.first) {
          row.problem = fmt::format("no readable picture in {} pictures", pictures.size());
        } else {
          row.ok = true;
          row.fresh = static_cast<double>(summary.fresh);
          row.per_second = row.fresh / (static_cast<double>(stop_ms - start_ms) / 1000);
          row.first = static_cast<double>(*summary.first - start_ms);
          row.last = static_cast<double>(stop_at - *summary.last);
          if (stop_at != stop_ms) row.hand = static_cast<double>(stop_at - stop_ms);
          row.still = static_cast<double>(summary.longest_still_ms);
          row.past = static_cast<double>(summary.after_stop);
          row.final_ms = final_ms[who];
          row.unreadable = summary.unreadable;
          row.pictures = summary.pictures;
          if (!bursty) row.av = sound_minus_picture(*file, pictures);
        }
      }
      if (who != "plain" && programs[who].count("[record] recording failed") > failed_before[who]) {
        const std::string all = programs[who].text();
        const auto at = all.rfind("[record] recording failed");
        row.problem += (row.problem.empty() ? "" : "; ") + all.substr(at, all.find('\n', at) - at);
        row.ok = false;
      }
      print_row(who, fmt::format("round {}", round), row);
      rows[who].push_back(row);
      if (file) std::filesystem::remove(*file);
    }
  }
  std::printf("  medians (load %s after; painter's longest gap %lld ms):\n", load_average().c_str(),
              static_cast<long long>(painter.longest_gap_ms()));
  for (const auto& who : names) {
    Row median;
    std::vector<double> fresh, per_second, first, last, still, past, final_ms, av, hand;
    for (const auto& row : rows[who]) {
      if (!row.ok) continue;
      fresh.push_back(row.fresh);
      per_second.push_back(row.per_second);
      first.push_back(row.first);
      last.push_back(row.last);
      still.push_back(row.still);
      past.push_back(row.past);
      final_ms.push_back(row.final_ms);
      if (!std::isnan(row.av)) av.push_back(row.av);
      if (!std::isnan(row.hand)) hand.push_back(row.hand);
    }
    if (fresh.empty()) {
      median.problem = "every round failed";
    } else {
      median.ok = true;
      median.fresh = test::median(fresh);
      median.per_second = test::median(per_second);
      median.first = test::median(first);
      median.last = test::median(last);
      median.still = test::median(still);
      median.past = test::median(past);
      median.final_ms = test::median(final_ms);
      median.av = av.empty() ? NAN : test::median(av);
      median.hand = hand.empty() ? NAN : test::median(hand);
    }
    print_row(who, "median", median);
  }
  for (auto& [who, p] : programs) {
    if (p.process) p.process->stop(std::chrono::seconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--sizes")
      options.sizes = split(value);
    else if (key == "--sources")
      options.sources = split(value);
    else if (key == "--loads")
      options.loads = split(value);
    else if (key == "--only")
      options.only = split(value);
    else if (key == "--seconds")
      options.seconds = std::atof(value.c_str());
    else if (key == "--rounds")
      options.rounds = std::max(1, std::atoi(value.c_str()));
    else if (key == "--program")
      options.program = std::filesystem::absolute(value).string();
    else if (key == "--prev")
      options.prev = std::filesystem::absolute(value).string();
    else
      return std::fprintf(stderr, "unknown option %s\n", key.c_str()), 2;
  }
  options.program = std::filesystem::absolute(options.program).string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  for (const auto& load : options.loads) {
    for (const auto& size : options.sizes) {
      for (const auto& source : options.sources) run_case(options, size, source, load);
    }
  }
  return 0;
}
