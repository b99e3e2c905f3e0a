#pragma once
// Private servers for the tests: an Xvfb on a display it picks itself (so parallel tests
// never clash), a private D-Bus session bus, a private sound server, and plain commands run to
// their end or read. Children are stopped by their own process id, and die with the test process
// even when it crashes.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/watchdog.hpp"

namespace brimlow::test {

// A folder of our own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimlow-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Ends and reaps `pid`, which leads a process group of its own: SIGTERM first, SIGKILL when it is
// still there after `grace`, then SIGKILL to what remains of its group (helpers it started). The
// group is killed while the ended leader is still unreaped: its pid, and so the group's id, cannot
// be taken by another process until then. A pid that is not an unreaped child of ours is left
// alone.
inline void stop_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
  if (pid <= 0) return;
  // Whether the child has ended, leaving it unreaped; nothing when it is not ours to wait for.
  auto ended = [pid](int flags) -> std::optional<bool> {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) != 0) {
      return errno == EINTR ? std::optional<bool>(false) : std::nullopt;
    }
    return info.si_pid == pid;
  };
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::optional<bool> done;
  struct Forget {
    pid_t pid;
    ~Forget() { watchdog::forget_child(pid); }
  } forget{pid};
  while ((done = ended(WNOHANG)) && !*done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) return;
  if (!*done) {
    ::kill(pid, SIGKILL);
    while ((done = ended(0)) && !*done) {
    }  // SIGKILL cannot be caught: this returns
    if (!done) return;
  }
  ::kill(-pid, SIGKILL);  // no-op unless the child made a group of its own and left members
  ::waitpid(pid, nullptr, 0);
}

// A child process in a process group of its own; the destructor ends it (see stop_process).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // Standard output and error go to /dev/null; `report_fd`, when given, becomes the child's fd 3,
  // and `error_fd`, when given, its standard error.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv, int report_fd = -1,
                                           int error_fd = -1) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);  // its helpers can be ended with it
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(error_fd >= 0 ? error_fd : null_fd, 2);
      if (report_fd >= 0) ::dup2(report_fd, 3);  // dup2 leaves close-on-exec off
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    watchdog::watch_child(pid);
    ChildProcess child;
    child.pid_ = pid;
    return child;
  }

  // Waits for the end; the exit status, or -1 when it was killed or took longer than `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        watchdog::forget_child(pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return -1;
  }

  // Sends `signal` to the running child; false when it has ended.
  bool signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  // True while the child has not ended (it is not reaped).
  bool running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // SIGTERM, and SIGKILL when the child has not ended within `grace` (a window manager may catch
  // SIGTERM and stay); then whatever is left of its process group. Never blocks for longer.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    if (pid_ <= 0) return;
    stop_process(pid_, grace);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// "running " and the command line, for the watchdog's report.
inline std::string running(const std::vector<std::string>& argv) {
  std::string line = "running";
  for (const auto& arg : argv) line += " " + arg;
  constexpr std::size_t kMost = 300;
  if (line.size() > kMost) line = line.substr(0, kMost) + "...";
  return line;
}

// Runs a command to its end; its exit status, or -1.
inline int run_command(const std::vector<std::string>& argv) {
  const watchdog::Mark mark(running(argv));
  auto child = ChildProcess::spawn(argv);
  return child ? child->wait() : -1;
}

struct ProgramRun {
  std::string out;  // what it wrote to its standard output
  int status = -1;  // its exit status; -1 when it could not start, was killed or ran too long
};

// Runs `argv` (no shell; standard input and error at /dev/null) and reads its standard output
// until it ends; past `limit` it is stopped, and what it wrote so far is returned.
inline ProgramRun run_for_output(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const watchdog::Mark mark(running(argv));
  ProgramRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  watchdog::watch_child(pid);
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ended = true;
    }
  }
  ::close(fds[0]);
  if (!ended) {
    std::fprintf(stderr, "[test] %s ran past its %lld ms and was stopped\n", argv[0].c_str(),
                 static_cast<long long>(limit.count()));
    stop_process(pid, std::chrono::milliseconds(500));
    return run;
  }
  // Its output has closed; it ends now, or is ended after the rest of the time.
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done != pid) {
    stop_process(pid, std::chrono::milliseconds(500));
    return run;
  }
  watchdog::forget_child(pid);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Standard output of a program run to its end with `argv` (no shell; standard input and error
// at /dev/null); none when it cannot start, ends with a status other than 0 or runs too long.
inline std::optional<std::string> program_output(const std::vector<std::string>& argv) {
  ProgramRun run = run_for_output(argv);
  if (run.status != 0) return std::nullopt;
  return std::move(run.out);
}

// What a shell command writes to its standard output (an X tool waiting on a stuck selection
// owner is stopped after a minute).
inline std::string command_output(const std::string& command) {
  return run_for_output({"/bin/sh", "-c", command}).out;
}

// The whole file, or empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts `argv`, which writes one line to its fd 3 when it is ready, and returns that line.
inline std::optional<std::pair<ChildProcess, std::string>> spawn_and_read_line(
    const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto child = ChildProcess::spawn(argv, fds[1]);
  ::close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child && line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end = line.find('\n');
  if (!child || end == std::string::npos || end == 0) return std::nullopt;
  line.resize(end);
  return std::make_pair(std::move(*child), std::move(line));
}

// An Xvfb of its own ("-noreset": the monitors set on it stay when clients leave; "-r": no key
// repeats, which a typing tool stalled between a press and its release on a loaded machine would
// otherwise add).
struct XServer {
  ChildProcess process;
  std::string display;  // ":N"

  static std::optional<XServer> start(const std::string& size = "3840x2160x24") {
    auto started = spawn_and_read_line(
        {"Xvfb", "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset", "-r"});
    if (!started) return std::nullopt;
    return XServer{std::move(started->first), ":" + started->second};
  }
};

// A private session bus, as dbus-run-session starts one.
struct SessionBus {
  ChildProcess process;
  std::string address;

  static std::optional<SessionBus> start() {
    auto started = spawn_and_read_line(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"});
    if (!started) return std::nullopt;
    return SessionBus{std::move(started->first), std::move(started->second)};
  }
};

// A PulseAudio of its own listening in a private folder, with these modules loaded
// ("module-null-sink sink_name=..."). PULSE_SERVER points this process at it; it takes a moment
// before it answers.
struct SoundServer {
  TempDir dir;
  ChildProcess process;

  bool start(const std::vector<std::string>& modules) {
    const std::string socket = (dir.path() / "pulse.sock").string();
    std::vector<std::string> argv{"pulseaudio",        "--daemonize=no",      "-n",
                                  "--use-pid-file=no", "--exit-idle-time=-1", "--disallow-exit"};
    argv.push_back("--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket);
    for (const auto& module : modules) argv.push_back("--load=" + module);
    auto child = ChildProcess::spawn(argv);
    if (child) process = std::move(*child);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    return child.has_value();
  }
  // True once its socket exists.
  bool listening() const { return std::filesystem::exists(dir.path() / "pulse.sock"); }
  // Holds `source` to a microphone's pace while the server runs, and waits (up to a minute)
  // until it hands over sound. A null sink renders 2 s at a time while nobody asks for less, so
  // its monitor would give a new reader nothing for up to 2 s; a reader kept on it asks for less.
  bool keep_prompt(const std::string& source) {
    prompt_reader = ChildProcess::spawn({"parec", "--latency-msec=20", "-d", source});
    return prompt_reader &&
           run_command({"/bin/sh", "-c",
                        "[ \"$(parec --raw -d \"$0\" | head -c 3840 | wc -c)\" = 3840 ]",
                        source}) == 0;
  }
  std::optional<ChildProcess> prompt_reader;  // ends before the server
};

// Calls `step` (which may pump a main loop) until `done` holds or the time is up.
inline bool wait_until(const std::function<bool()>& done, const std::function<void()>& step = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::source_location where = std::source_location::current()) {
  const watchdog::Mark mark(
      "waiting at " + std::filesystem::path(where.file_name()).filename().string() + ":" +
      std::to_string(where.line()) + " (up to " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s)");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (step) step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brimlow::test
