#include "platform/process/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace brimlow::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A parent-death signal fires when the *thread* that started the child ends, not the program:
// children are started from this one thread, which lives as long as the program.
class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: its thread waits on it until the program ends.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Runs `work` on the spawner thread and waits for it; on the calling thread when the spawner
  // thread cannot be started.
  template <class Result>
  Result run(std::function<Result()> work) {
    if (!started()) return work();
    std::optional<Result> result;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([&] {
        Result made = work();
        std::lock_guard lock(mutex_);
        result.emplace(std::move(made));
        done = true;
      });
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done; });
    return std::move(*result);
  }

 private:
  bool started() {
    std::lock_guard lock(mutex_);
    if (thread_state_ == 0) {
      try {
        std::thread([this] { loop(); }).detach();
        thread_state_ = 1;
      } catch (const std::system_error&) {
        thread_state_ = 2;
      }
    }
    return thread_state_ == 1;
  }
  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;   // a job was queued
  std::condition_variable finished_;  // a job ran
  std::deque<std::function<void()>> queue_;
  int thread_state_ = 0;  // 0 not yet, 1 running, 2 refused by the system
};

// The read end of a pipe whose write end only this program holds, never closed: it reports
// the end of the file (POLLHUP) once the program has ended, however it ended. -1: none.
int program_life_line() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    return fds[0];  // the write end stays open, unnamed, until the program ends
  }();
  return read_end;
}

// What the watcher of a child needs, made before the fork: nothing is allocated after it.
struct EndWatch {
  int life_line = -1;
  int end_signal = 0;
  bool by_itself = false;
  long stall_ms = 0;
  long limit_ms = 0;
  const char* progress_file = nullptr;  // may be empty
};

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

// The child's CPU time in clock ticks (fields 14 and 15 of its stat file, counted after the
// name's last ')'), read again from the start of the open file; -1 when it cannot be read.
long long cpu_ticks(int stat_fd) {
  char text[1024];
  const ssize_t got = ::pread(stat_fd, text, sizeof text - 1, 0);
  if (got <= 0) return -1;
  const char* end = text + got;
  const char* at = end;
  for (const char* p = text; p < end; ++p) {
    if (*p == ')') at = p;
  }
  if (at == end) return -1;
  int field = 2;  // the name
  long long total = 0;
  for (const char* p = at + 1; p < end && field < 15;) {
    while (p < end && *p == ' ') ++p;
    ++field;
    long long value = 0;
    while (p < end && *p != ' ') {
      if (*p >= '0' && *p <= '9') value = value * 10 + (*p - '0');
      ++p;
    }
    if (field == 14 || field == 15) total += value;
  }
  return field == 15 ? total : -1;
}

long long file_size(const char* path) {
  struct stat info {};
  if (path == nullptr || *path == '\0' || ::stat(path, &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

// Less CPU than this since the last sign of progress is no progress: a stuck child's threads
// still wake now and then.
constexpr long long kProgressTicks = 3;
constexpr long kWatchStepMs = 100;

// The watcher of a child that must not outlive the program: made by the child before its exec
// (in the child's process group), so that it dies with the child while the program runs and
// never needs reaping by the program. When the program ends it sends the child's group the end
// signal once, then kills the group when the child stops making progress, at the limit, or once
// the child has ended. Async-signal-safe calls only.
[[noreturn]] void watch_for_program_end(pid_t child, const EndWatch& watch) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != child) ::_exit(0);
  // Signals meant for the child's group (Ctrl+C in a terminal) must not end the watcher.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(number, &ignore, nullptr);
  // Only the life line stays open: a copy of the child's output pipes here would hide the
  // child's end from the program's reader.
  if (::dup2(watch.life_line, 3) < 0) ::_exit(0);
  ::close_range(4, ~0U, 0);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  pollfd line{3, POLLIN, 0};
  while (::poll(&line, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(3);
  // From here on the child's end does not end this watcher: what the child started and left in
  // its group (a helper that ignores the end signal) is killed when the child has ended. This
  // watcher is a member of that group, so its number still names it after the child is reaped.
  (void)::prctl(PR_SET_PDEATHSIG, 0);
  // Not its child any more: the child has ended since (it killed this process if it ended
  // while the program ran).
  if (::getppid() != child) {
    ::kill(-child, SIGKILL);
    ::_exit(0);
  }
  // The child's stat file, opened while it surely runs; read again at every step.
  char stat_path[32] = "/proc/";
  {
    char digits[16];
    int n = 0;
    for (long value = child; value > 0 && n < 15; value /= 10) digits[n++] = static_cast<char>('0' + value % 10);
    int at = 6;
    while (n > 0) stat_path[at++] = digits[--n];
    const char tail[] = "/stat";
    for (char c : tail) stat_path[at++] = c;
  }
  const int stat_fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  // To the child's whole group (this watcher ignores it): what a wrapper script started ends too.
  if (watch.end_signal != 0) ::kill(-child, watch.end_signal);
  const long signalled = monotonic_ms();
  long progressed = signalled;
  long long cpu = stat_fd >= 0 ? cpu_ticks(stat_fd) : -1;
  long long size = file_size(watch.progress_file);
  while (true) {
    sleep_ms(kWatchStepMs);
    if (::getppid() != child) break;  // the child has ended
    const long now = monotonic_ms();
    const long long cpu_now = stat_fd >= 0 ? cpu_ticks(stat_fd) : -1;
    const long long size_now = file_size(watch.progress_file);
    if ((cpu_now >= 0 && cpu >= 0 && cpu_now - cpu >= kProgressTicks) || size_now != size) {
      progressed = now;
      cpu = cpu_now;
      size = size_now;
    }
    if (now - progressed >= watch.stall_ms || now - signalled >= watch.limit_ms) break;
  }
  ::kill(-child, SIGKILL);  // this watcher with it
  ::_exit(0);
}

// Only async-signal-safe calls between fork and exec: the program has other threads.
[[noreturn]] void run_child(pid_t parent, const EndWatch& watch, const int (&targets)[3],
                            const std::vector<std::pair<int, int>>& pass, int* pass_copies,
                            int report, const char* program, char* const* argv) {
  auto fail = [&] {
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  };
  if (watch.end_signal != 0 || watch.by_itself) {
    // The program ended before this child could be tied to it: never run unwatched.
    if (::getppid() != parent) {
      errno = ESRCH;
      fail();
    }
    // A group of its own: Ctrl+C in a terminal or a signal to the program's group reaches only
    // the program, which stops the child itself; a second signal would make ffmpeg abandon its
    // file unfinished. Made first, so that the watcher belongs to the child's group.
    // Every signal to the child goes to this group: without it none could reach the child.
    if (::setpgid(0, 0) != 0) fail();
    bool watched = false;
    if (watch.limit_ms > 0 && watch.life_line >= 0) {
      const pid_t self = ::getpid();
      // _Fork, not fork: it runs no fork handlers, which may take locks that another thread of
      // the program held when it forked.
      const pid_t watcher = ::_Fork();
      if (watcher == 0) watch_for_program_end(self, watch);
      watched = watcher > 0;
    }
    // Else the kernel sends the end signal when the program ends. It sends it once for every
    // thread of the child (the setting is inherited by them): ffmpeg takes more than three as
    // "end at once" and abandons its file unfinished, so the watcher, which sends it once, is
    // the first choice.
    if (!watched && watch.end_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, watch.end_signal) != 0) fail();
      if (::getppid() != parent) {
        errno = ESRCH;
        fail();
      }
    }
  }
  // Out of the way first: a descriptor to hand on may have a number that another one gets.
  for (std::size_t i = 0; i < pass.size(); ++i) {
    pass_copies[i] = ::fcntl(pass[i].first, F_DUPFD_CLOEXEC, 100);
    if (pass_copies[i] < 0) fail();
  }
  for (int target = 0; target < 3; ++target) {
    const int from = targets[target];
    if (from < 0) continue;
    if (from == target) {
      ::fcntl(from, F_SETFD, 0);
    } else if (::dup2(from, target) < 0) {
      fail();
    }
  }
  for (std::size_t i = 0; i < pass.size(); ++i) {
    if (::dup2(pass_copies[i], pass[i].second) < 0) fail();
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

std::expected<std::unique_ptr<Child>, std::string> spawn_here(const ChildCommand& command,
                                                              Child* (*make)(pid_t, int, int,
                                                                             int)) {
  int fds[8] = {-1, -1, -1, -1, -1, -1, -1, -1};  // in r/w, out r/w, err r/w, report r/w
  auto close_all = [&] {
    for (int& fd : fds) close_fd(fd);
  };
  auto failure = [&](int code) {
    close_all();
    return std::unexpected(std::string(std::strerror(code)));
  };
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(errno);
  if (command.out == ChildOutput::kPipe && ::pipe2(fds + 2, O_CLOEXEC) != 0) return failure(errno);
  if (command.err == ChildOutput::kPipe && ::pipe2(fds + 4, O_CLOEXEC) != 0) return failure(errno);
  if (::pipe2(fds + 6, O_CLOEXEC) != 0) return failure(errno);
  int null = -1;
  if (command.out == ChildOutput::kDiscard || command.err == ChildOutput::kDiscard) {
    null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return failure(errno);
  }
  auto target_for = [&](ChildOutput output, int pipe_write) {
    switch (output) {
      case ChildOutput::kDiscard: return null;
      case ChildOutput::kPipe: return pipe_write;
      case ChildOutput::kInherit: break;
    }
    return -1;
  };
  const int targets[3] = {fds[0], target_for(command.out, fds[3]),
                          target_for(command.err, fds[5])};

  std::vector<std::string> strings;
  strings.reserve(command.args.size() + 1);
  strings.push_back(command.program.string());
  strings.insert(strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);

  for (const auto& [here, there] : command.pass) {
    if (here < 0 || there <= 2) return failure(EBADF);
  }
  std::vector<int> pass_copies(command.pass.size() + 1, -1);
  EndWatch watch;
  watch.end_signal = command.end_signal;
  watch.by_itself = command.end_by_itself;
  watch.stall_ms = static_cast<long>(command.end_stall.count());
  watch.limit_ms = static_cast<long>(command.end_limit.count());
  const std::string progress_file = command.end_progress_file.string();
  watch.progress_file = progress_file.c_str();
  if ((command.end_signal != 0 || command.end_by_itself) && watch.limit_ms > 0) {
    watch.life_line = program_life_line();
  }
  const std::string program = command.program.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_child(parent, watch, targets, command.pass, pass_copies.data(), fds[7], program.c_str(),
              argv.data());
  }
  const int fork_error = errno;
  if (null >= 0) ::close(null);
  close_fd(fds[0]);
  close_fd(fds[3]);
  close_fd(fds[5]);
  close_fd(fds[7]);
  if (pid < 0) return failure(fork_error);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(fds[6], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close_fd(fds[6]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failure(code);
  }
  std::unique_ptr<Child> child(make(pid, fds[1], fds[2], fds[4]));
  fds[1] = fds[2] = fds[4] = -1;
  return child;
}

// What /proc/<pid>/stat tells of a process: field 3 (state), 5 (process group) and 22 (start
// time). The name in field 2 may hold spaces and parentheses, so fields are counted after its
// last ')'.
// No bound on a start time.
constexpr std::uint64_t kAnyTime = std::numeric_limits<std::uint64_t>::max();

struct Stat {
  char state = 0;
  pid_t group = 0;
  std::uint64_t start = 0;
  bool live() const { return state != 'Z' && state != 'X'; }
};

std::optional<Stat> read_stat(const std::string& path) {
  // Read with plain calls: a process that ends while its file is read makes the read fail
  // (ESRCH), which a stream would throw.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  Stat stat;
  std::string skipped;
  fields >> stat.state >> skipped >> stat.group;
  for (int field = 6; field < 22; ++field) fields >> skipped;
  if (!(fields >> stat.start)) return std::nullopt;
  return stat;
}

std::optional<Stat> read_stat(pid_t pid) {
  return read_stat("/proc/" + std::to_string(pid) + "/stat");
}

// The processes of the group `group` that have not ended (zombies do not count) and started at
// `since` or later, and at `until` or earlier.
std::vector<ProcessId> group_members(pid_t group, std::uint64_t since,
                                     std::uint64_t until = kAnyTime) {
  std::vector<ProcessId> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto stat = read_stat(std::string("/proc/") + entry->d_name + "/stat");
    if (stat && stat->group == group && stat->live() && stat->start >= since &&
        stat->start <= until) {
      members.push_back({static_cast<pid_t>(pid), stat->start});
    }
  }
  ::closedir(proc);
  return members;
}

// pidfd_send_signal's flag (Linux 6.9) that sends to the process group the pidfd's process
// leads; older headers lack it.
constexpr unsigned kSignalProcessGroup = 1U << 2;
std::atomic<bool> pretend_no_group_flag{false};

int send_through(int pidfd, int signal, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// Sends `signal` to the group that the process behind `pidfd` leads, even once that process has
// ended: true when sent, or when the group has no member left. False when the kernel cannot.
bool send_to_group_through(int pidfd, int signal) {
  if (pretend_no_group_flag.load()) return false;
  if (send_through(pidfd, signal, kSignalProcessGroup) == 0) return true;
  return errno != EINVAL && errno != ENOSYS;
}

// Sends `signal` to the group by its number, only while a member of it that started between
// `since` and `until` is seen to live, checked just before: while one lives, the number cannot
// be taken by another group. Never to this program's own group.
void send_to_group_by_number(pid_t group, std::uint64_t since, std::uint64_t until, int signal) {
  if (group <= 1 || group == ::getpgrp()) return;
  for (const ProcessId& member : group_members(group, since, until)) {
    const auto stat = read_stat(member.pid);
    if (stat && stat->live() && stat->group == group && stat->start == member.start_time) {
      ::kill(-group, signal);
      return;
    }
  }
}

}  // namespace

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

Child::Child(pid_t pid, int input, int out, int err)
    : pid_(pid), input_(input), out_(out), err_(err) {
  if (auto start = process_start_time(pid)) id_ = ProcessId{pid, *start};
  // Its end is seen at once, not only when its outputs close: those close a moment before the
  // child can be reaped. Unreaped, the pid is still this child's.
  // (The C library's own declaration lacks C linkage in this release.)
  ended_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended_ >= 0) ::fcntl(ended_, F_SETFD, FD_CLOEXEC);
}

Child::~Child() {
  close_input();
  close_fd(out_);
  close_fd(err_);
  close_fd(ended_);
}

std::expected<void, std::string> Child::write_input(std::string_view bytes) {
  if (input_ < 0) return std::unexpected(std::string("the input is closed"));
  while (!bytes.empty()) {
    const ssize_t written = ::write(input_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void Child::close_input() { close_fd(input_); }

ChildText Child::read_output(std::chrono::milliseconds timeout) {
  ChildText text;
  pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {ended_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0 && ended_ < 0) {
    // Nothing to wait on: a caller looping until the child ends must not spin.
    std::this_thread::sleep_for(timeout);
    return text;
  }
  int ready;
  do {
    ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  int* owned[2] = {&out_, &err_};
  std::string* into[2] = {&text.out, &text.err};
  for (int i = 0; i < 2 && ready > 0; ++i) {
    if (*owned[i] < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(*owned[i], buffer, sizeof buffer);
    if (got > 0) {
      into[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close_fd(*owned[i]);
    }
  }
  text.out_open = out_ >= 0;
  text.err_open = err_ >= 0;
  return text;
}

void Child::set_status(int status) {
  reaped_ = true;
  status_ = status;
}

ChildState Child::poll() {
  std::lock_guard lock(mutex_);
  if (reaped_) return ChildState::kExited;
  if (own_group_) {
    // Ended but not yet reaped, its pid still names its group: what it started and left behind
    // (a script's own children) goes with it.
    siginfo_t info{};
    int seen;
    do {
      seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (seen < 0 && errno == EINTR);
    if (seen == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return ChildState::kRunning;
  if (got == pid_) {
    set_status(status);
    return ChildState::kExited;
  }
  return ChildState::kUnknown;
}

std::string Child::ending() const {
  std::lock_guard lock(mutex_);
  if (WIFSIGNALED(status_)) {
    const int number = WTERMSIG(status_);
    const char* name = ::strsignal(number);
    return "killed by signal " + std::to_string(number) + (name ? std::string(" (") + name + ")" : "");
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status_));
}

bool Child::exited_cleanly() const {
  std::lock_guard lock(mutex_);
  return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

int Child::end_signal() const {
  std::lock_guard lock(mutex_);
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::optional<std::uint64_t> Child::cpu_ticks() const {
  std::lock_guard lock(mutex_);
  if (reaped_) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long long ticks = platform::cpu_ticks(fd);
  ::close(fd);
  if (ticks < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

Pipe::~Pipe() {
  close_read();
  close_write();
}
void Pipe::close_read() { close_fd(ends_[0]); }
void Pipe::close_write() { close_fd(ends_[1]); }

std::expected<std::unique_ptr<Pipe>, std::string> make_pipe(int capacity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Refused above the system's limit for this user: the default then serves.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, capacity);
  return std::unique_ptr<Pipe>(new Pipe(ends[0], ends[1]));
}

void Child::signal(int signal) {
  std::lock_guard lock(mutex_);
  // A child with a group of its own gets the signal with all it started.
  if (!reaped_) ::kill(own_group_ ? -pid_ : pid_, signal);
}

void Child::kill_and_wait() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  if (own_group_) {
    // Unreaped, the child's number still names its group: the rest of it is seen to end too
    // (a killed process may take a moment), within a bound.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!group_members(pid_, 0).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  set_status(status);
}

std::expected<std::unique_ptr<Child>, std::string> spawn_child(const ChildCommand& command) {
  ignore_broken_pipes();
  using Result = std::expected<std::unique_ptr<Child>, std::string>;
  auto make = [](pid_t pid, int input, int out, int err) { return new Child(pid, input, out, err); };
  if (command.end_signal == 0 && !command.end_by_itself) return spawn_here(command, make);
  Result child = Spawner::get().run<Result>([&] { return spawn_here(command, make); });
  if (child) (*child)->own_group_ = true;
  return child;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat || !stat->live()) return std::nullopt;
  return stat->start;
}

bool process_runs(const ProcessId& process) {
  return process_start_time(process.pid) == process.start_time;
}

bool kernel_signals_groups_by_pidfd() {
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return false;
  // Signal 0 sends nothing; ESRCH: this process leads no group, but the flag was understood.
  const bool understood = send_through(self, 0, kSignalProcessGroup) == 0 || errno == ESRCH;
  ::close(self);
  return understood;
}

void pretend_no_group_signals_by_pidfd(bool pretend) { pretend_no_group_flag.store(pretend); }

std::uint64_t start_time_at(std::chrono::system_clock::time_point when) {
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return 0;
  }
  auto ns = [](const timespec& at) {
    return static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec;
  };
  // The wall clock's reading at boot, as it is set now.
  const long long booted_at = ns(real) - ns(boot);
  const long long since_boot =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count() -
      booted_at;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (since_boot <= 0 || ticks_per_second <= 0) return 0;
  return static_cast<std::uint64_t>(since_boot / 1'000'000) *
         static_cast<std::uint64_t>(ticks_per_second) / 1000;
}

EndOutcome end_process(const ProcessId& process, int signal, std::chrono::milliseconds grace,
                       std::optional<std::uint64_t> gone_leader_until) {
  if (process.pid <= 0 || process.pid == ::getpid()) return EndOutcome::kNotRunning;
  // A handle on the process itself: what is sent through it never reaches a process that gets
  // the number later. Checked against the start time once it is held, so that it is the one
  // named and not an earlier holder of the number.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
  if (handle < 0 && errno != ESRCH && process_runs(process)) return EndOutcome::kStillRuns;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{handle};
  // The number is the named process's while it is there, ended or not; held by another, it
  // names neither that process nor its group any more.
  const auto holder = read_stat(process.pid);
  const bool held = handle >= 0 && holder && holder->start == process.start_time;
  if (holder && holder->start != process.start_time) return EndOutcome::kNotRunning;
  const bool named_runs = held && holder->live();
  // While the number is the named process's, so is the group of that number. Once it is free,
  // the group may be one that another program made since under the number come round (a shell
  // job whose first process has ended): only members that started before the leader's work
  // ended, as the caller knows it, are taken for its.
  const std::optional<std::uint64_t> until =
      held ? std::optional<std::uint64_t>(kAnyTime) : gone_leader_until;
  // A recorder's part leads a group of its own, with what it started (a wrapper's ffmpeg): the
  // group goes with it, and what it left when it ended before this (a program killed with it
  // leaves its helpers). Never this program's own group.
  const bool group =
      process.pid != ::getpgrp() &&
      (named_runs ? ::getpgid(process.pid) == process.pid
                  : until && !group_members(process.pid, process.start_time, *until).empty());
  auto send = [&](int number) {
    if (!group) {
      if (named_runs) (void)send_through(handle, number, 0);
      return;
    }
    // The kernel sends to the group that this very process leads, even once it has ended; one
    // too old for that is sent to by the group's number.
    if (held && send_to_group_through(handle, number)) return;
    send_to_group_by_number(process.pid, process.start_time, until.value_or(kAnyTime), number);
  };
  // Every member is followed until it has ended, also after the leader has.
  auto runs = [&] {
    return group ? !group_members(process.pid, process.start_time, until.value_or(kAnyTime)).empty()
                 : process_runs(process);
  };
  if (!runs()) return EndOutcome::kNotRunning;
  auto wait_for_end = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (runs()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  send(signal);
  if (wait_for_end(grace)) return EndOutcome::kEnded;
  send(SIGKILL);
  return wait_for_end(std::chrono::seconds(5)) ? EndOutcome::kKilled : EndOutcome::kStillRuns;
}

std::vector<pid_t> processes_writing(const std::filesystem::path& path) {
  std::vector<pid_t> found;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;  // another user's, or gone
    bool writes = false;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat open {};
      if (::stat((base + "/fd/" + fd->d_name).c_str(), &open) != 0) continue;
      if (open.st_dev != file.st_dev || open.st_ino != file.st_ino) continue;
      std::ifstream info(base + "/fdinfo/" + fd->d_name);
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) != 0) continue;
        const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
        writes = (flags & O_ACCMODE) != O_RDONLY;
        break;
      }
      if (writes) break;
    }
    ::closedir(fds);
    if (writes) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace brimlow::platform
