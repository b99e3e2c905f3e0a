// Hand-run benchmark of the screen recorders side by side, on one time-coded screen with one
// microphone: the program with ffmpeg configured and with its built-in recorder, the same from an
// earlier build (--prev), and a plain ffmpeg without a microphone, all started and stopped at the
// same instants. For each size, sound source and load it prints one row per recorder and round,
// then the medians:
//
//   new      pictures showing a new instant of the time code (and per second recorded)
//   first    the first instant shown, after the start was handed over (ms)
//   last     the stop instant minus the last instant shown (ms; negative: picture after the stop)
//   still    the longest stand-still: most ms between two consecutive new instants
//   past     pictures showing an instant after the stop
//   hand     ms from the stop command's start until the stop reached the program (its log names
//            the instant; a build that does not is held against the command's start). The
//            program's rows measure last, past and final from that instant, plain ffmpeg's from
//            its SIGINT at the command's start
//   final    ms from the stop until the file is final (the program's log says "recorded", or
//            plain ffmpeg ended)
//   ended    of which, ms until the program's ffmpeg parts ended, and
//   join     the ms its join took (both as its log says)
//   peak     the most memory (MB of RSS) the recording took at once: summed over the program's
//            ffmpeg children and everything they started; plain ffmpeg's own; for the built-in
//            recorder, the program's growth since the round began
//   a-v      sound minus picture (ms, median over the flashes; steady source only): the screen
//            below the code flashes white as a click starts in the sound
//
//   record_bench [--sizes 1920x1080,2560x1440,3840x2160]
//                [--sources steady,bursty,suspended,mic_stopped,mic_killed]
//                [--loads quiet,cpu8] [--seconds 8] [--rounds 3] [--program build/brimlow]
//                [--prev OTHER/build/brimlow] [--only program-ffmpeg,program-builtin,prev-ffmpeg,
//                prev-builtin,plain] [--logs DIR]
//
// steady: a null output's monitor remapped as the source "mic", fed in real time by pacat with
// silence and clicks. bursty: module-sine-source, which hands over about 2 s at a time.
// suspended: the steady source suspended for the whole recording (it sends nothing).
// mic_stopped: the steady source, and the program's microphone ffmpeg (the one reading "-f
// pulse") SIGSTOPped for 9 s from half the length in; the recording is 9 s longer.
// mic_killed: the same, SIGKILLed at half the length. cpu8: beside `stress-ng --cpu 8`.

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
#include <mutex>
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

// A process as /proc shows it: its parent, name and arguments (NUL-separated).
struct ProcessInfo {
  pid_t parent = 0;
  std::string name;
  std::string args;
};

std::map<pid_t, ProcessInfo> all_processes() {
  std::map<pid_t, ProcessInfo> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessInfo info;
    info.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> info.parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    // Through the stream, which takes a read error of a process that just ended as the end.
    std::ostringstream args;
    args << cmdline.rdbuf();
    info.args = args.str();
    found[std::atoi(id.c_str())] = std::move(info);
  }
  return found;
}

// The program's ffmpeg children and every process they started.
std::vector<pid_t> ffmpeg_tree(pid_t program, const std::map<pid_t, ProcessInfo>& processes) {
  std::vector<pid_t> tree;
  for (const auto& [pid, info] : processes) {
    if (info.parent == program && info.name == "ffmpeg") tree.push_back(pid);
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, info] : processes) {
      if (info.parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// The program's microphone ffmpeg (the one reading "-f pulse"), or 0.
pid_t microphone_ffmpeg(pid_t program) {
  const auto processes = all_processes();
  for (pid_t pid : ffmpeg_tree(program, processes)) {
    if (processes.at(pid).args.find(std::string("-f\0pulse\0", 9)) != std::string::npos) return pid;
  }
  return 0;
}

// Resident memory of a process in kB, 0 when it is gone.
long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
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
         av = NAN, hand = NAN, peak_mb = NAN, ended_ms = NAN, join_ms = NAN;
  std::size_t unreadable = 0, pictures = 0;
};

// The number after the last `said` in a log; NaN without one.
double number_after(const std::string& log, const std::string& said) {
  const auto at = log.rfind(said);
  return at == std::string::npos ? NAN : std::atof(log.c_str() + at + said.size());
}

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
      "final %5s  ended %4s  join %4s  peak %5s  a-v %5s%s\n",
      who.c_str(), label.c_str(), show(row.fresh).c_str(), show(row.per_second, "{:.1f}").c_str(),
      show(row.first, "{:+.0f}").c_str(), show(row.last, "{:+.0f}").c_str(),
      show(row.still).c_str(), show(row.past).c_str(), show(row.hand).c_str(),
      show(row.final_ms).c_str(), show(row.ended_ms).c_str(), show(row.join_ms).c_str(),
      show(row.peak_mb).c_str(),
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
      // Hidden: the parts of a recording with sound, joined into it at the stop.
      if (entry.path().extension() == ".mp4" && !entry.path().filename().string().starts_with(".")) {
        return entry.path();
      }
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
  std::vector<std::string> sources{"steady", "bursty", "suspended", "mic_stopped", "mic_killed"};
  std::vector<std::string> loads{"quiet", "cpu8"};
  std::vector<std::string> only{"program-ffmpeg", "program-builtin", "prev-ffmpeg", "prev-builtin",
                                "plain"};
  double seconds = 8;
  int rounds = 3;
  std::string program = "build/brimlow";
  std::string prev;
  std::string logs;  // a folder to keep each program's log in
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
  if (source == "suspended") test::run_command({"pactl", "suspend-source", "mic", "1"});
  // A stopped microphone stands still 9 s from half the length in, within a recording that
  // much longer; a killed one ends at half the length.
  const double length = options.seconds + (source == "mic_stopped" ? 9 : 0);
  const auto fault_after = std::chrono::duration<double>(options.seconds / 2);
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
      // As a user would record the screen alone.
      plain = test::ChildProcess::spawn({"ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab",
                                         "-framerate", "30", "-video_size", size, "-i",
                                         x->display, "-c:v", "libx264", "-preset", "veryfast",
                                         "-pix_fmt", "yuv420p", plain_file.string()});
    }
    // Memory of each recording, sampled until every file is final.
    std::map<std::string, long> baseline_kb, peak_kb;
    for (auto& [who, p] : programs) baseline_kb[who] = rss_kb(p.process->pid());
    std::atomic<bool> sampling{true};
    std::mutex peak_mutex;
    std::thread sampler([&] {
      while (sampling) {
        const auto processes = all_processes();
        std::map<std::string, long> now;
        for (auto& [who, p] : programs) {
          const pid_t pid = p.process->pid();
          if (who.ends_with("-builtin")) {
            now[who] = rss_kb(pid) - baseline_kb[who];
          } else {
            for (pid_t each : ffmpeg_tree(pid, processes)) now[who] += rss_kb(each);
          }
        }
        if (plain) now["plain"] = rss_kb(plain->pid());
        {
          std::lock_guard lock(peak_mutex);
          for (const auto& [who, kb] : now) peak_kb[who] = std::max(peak_kb[who], kb);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto started = Clock::time_point(std::chrono::milliseconds(start_ms));
    // The notices the program gives while it records, and when (ms after the start).
    std::map<std::string, std::size_t> notices_before;
    for (auto& [who, p] : programs) notices_before[who] = p.count("[record] ");
    std::map<std::string, std::vector<std::string>> notices;
    auto pause_until = [&](auto until) {
      while (Clock::now() < until) {
        for (auto& [who, p] : programs) {
          const std::string all = p.text();
          std::size_t at = 0;
          for (std::size_t n = 0; (at = all.find("[record] ", at)) != std::string::npos; ++at, ++n) {
            if (n < notices_before[who] + notices[who].size()) continue;
            notices[who].push_back(fmt::format("{:.1f} s: {}",
                                               (test::code_clock_ms() - start_ms) / 1000.0,
                                               all.substr(at, all.find('\n', at) - at)));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    if (source == "mic_stopped" || source == "mic_killed") {
      pause_until(started + fault_after);
      std::vector<pid_t> hit;
      for (auto& [who, p] : programs) {
        if (!who.ends_with("-ffmpeg")) continue;
        const pid_t mic_pid = microphone_ffmpeg(p.process->pid());
        if (mic_pid == 0) {
          std::printf("  %s: no microphone ffmpeg at %.1f s\n", who.c_str(), fault_after.count());
          continue;
        }
        ::kill(mic_pid, source == "mic_killed" ? SIGKILL : SIGSTOP);
        hit.push_back(mic_pid);
      }
      if (source == "mic_stopped") {
        pause_until(started + fault_after + std::chrono::seconds(9));
        for (pid_t each : hit) ::kill(each, SIGCONT);
      }
    }
    pause_until(started + std::chrono::duration<double>(length));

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
              final_ms[who] = static_cast<double>(test::code_clock_ms());
            }
          }
          if (plain && !final_ms.contains("plain") && !plain->running()) {
            final_ms["plain"] = static_cast<double>(test::code_clock_ms());
          }
          return final_ms.size() == names.size();
        },
        {}, std::chrono::seconds(90));
    for (auto& command : commands) command.wait(std::chrono::seconds(30));
    if (plain) plain->wait(std::chrono::seconds(30));
    sampling = false;
    sampler.join();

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
          row.final_ms = final_ms[who] - static_cast<double>(stop_at);
          if (who != "plain") {
            const std::string all = programs[who].text();
            row.ended_ms = number_after(all, "ffmpeg ended ");
            row.join_ms = number_after(all, "joined the picture and the sound in ");
          }
          row.peak_mb = static_cast<double>(peak_kb[who]) / 1024;
          row.unreadable = summary.unreadable;
          row.pictures = summary.pictures;
          if (source != "bursty" && source != "suspended") row.av = sound_minus_picture(*file, pictures);
        }
      }
      if (who != "plain" && programs[who].count("[record] recording failed") > failed_before[who]) {
        const std::string all = programs[who].text();
        const auto at = all.rfind("[record] recording failed");
        row.problem += (row.problem.empty() ? "" : "; ") + all.substr(at, all.find('\n', at) - at);
        row.ok = false;
      }
      print_row(who, fmt::format("round {}", round), row);
      if (who != "plain") {
        for (const auto& notice : notices[who]) std::printf("    while recording, at %s\n", notice.c_str());
        const std::string all = programs[who].text();
        const auto at = all.rfind("[brimlow] recorded ");
        if (programs[who].count("[brimlow] recorded ") > ended_before[who] - failed_before[who]) {
          std::printf("    %s\n", all.substr(at, all.find('\n', at) - at).c_str());
        }
      }
      rows[who].push_back(row);
      if (file) std::filesystem::remove(*file);
    }
  }
  std::printf("  medians (load %s after; painter's longest gap %lld ms):\n", load_average().c_str(),
              static_cast<long long>(painter.longest_gap_ms()));
  for (const auto& who : names) {
    Row median;
    std::vector<double> fresh, per_second, first, last, still, past, final_ms, av, hand, peak,
        ended, join;
    for (const auto& row : rows[who]) {
      if (!row.ok) continue;
      fresh.push_back(row.fresh);
      per_second.push_back(row.per_second);
      first.push_back(row.first);
      last.push_back(row.last);
      still.push_back(row.still);
      past.push_back(row.past);
      final_ms.push_back(row.final_ms);
      peak.push_back(row.peak_mb);
      if (!std::isnan(row.av)) av.push_back(row.av);
      if (!std::isnan(row.hand)) hand.push_back(row.hand);
      if (!std::isnan(row.ended_ms)) ended.push_back(row.ended_ms);
      if (!std::isnan(row.join_ms)) join.push_back(row.join_ms);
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
      median.peak_mb = test::median(peak);
      median.av = av.empty() ? NAN : test::median(av);
      median.hand = hand.empty() ? NAN : test::median(hand);
      median.ended_ms = ended.empty() ? NAN : test::median(ended);
      median.join_ms = join.empty() ? NAN : test::median(join);
    }
    print_row(who, "median", median);
  }
  for (auto& [who, p] : programs) {
    if (p.process) p.process->stop(std::chrono::seconds(10));
    if (!options.logs.empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(options.logs, ignored);
      std::filesystem::copy_file(
          p.log(), std::filesystem::path(options.logs) / (size + "-" + source + "-" + load + "-" + who + ".log"),
          std::filesystem::copy_options::overwrite_existing, ignored);
    }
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
    else if (key == "--logs")
      options.logs = value;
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
