#pragma once
// Programs started as child processes from an argument list, never through a shell, with a pipe
// to their standard input and, when asked, pipes from their output; and other processes named by
// pid and start time. Used for the external recorder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlow::platform {

enum class ChildOutput { kDiscard, kInherit, kPipe };

struct ChildCommand {
  std::filesystem::path program;  // absolute; not searched for
  std::vector<std::string> args;  // without the program
  ChildOutput out = ChildOutput::kDiscard;
  ChildOutput err = ChildOutput::kDiscard;
  // Sent to the child when this program ends, however it ends (a crash, SIGKILL): a child never
  // outlives the program. Such a child gets a process group of its own. 0: none.
  int end_signal = 0;
  // With `end_signal`: after the program's end the child is given the time it needs to finish
  // while it makes progress (its CPU time, or the size of `end_progress_file`, grows), and is
  // killed (SIGKILL) once it has made none for `end_stall`, or `end_limit` after the end signal
  // at the latest, by a small watcher process in its group; what the child leaves in its group
  // when it ends after the program is killed then. A zero `end_limit`: no watcher; the kernel
  // sends the end signal and nothing kills.
  std::chrono::milliseconds end_stall{0};
  std::chrono::milliseconds end_limit{0};
  std::filesystem::path end_progress_file;
  // With `end_limit` and no `end_signal`: the child is not signalled when the program ends (it
  // ends by itself once its inputs close) but watched and killed all the same.
  bool end_by_itself = false;
  // Descriptors of this program handed to the child under other numbers (above 2), as
  // {descriptor here, number in the child}. This program keeps its own.
  std::vector<std::pair<int, int>> pass;
};

// A pipe whose ends are closed when it is destroyed, or handed on one at a time. Both ends are
// closed on exec: only a child given one through `pass` holds it.
class Pipe {
 public:
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  void close_read();
  void close_write();

 private:
  friend std::expected<std::unique_ptr<Pipe>, std::string> make_pipe(int capacity);
  Pipe(int read, int write) : ends_{read, write} {}
  int ends_[2];
};
// A pipe that holds up to `capacity` bytes when the system allows as much; else its default.
std::expected<std::unique_ptr<Pipe>, std::string> make_pipe(int capacity);

enum class ChildState { kRunning, kExited, kUnknown };

// A process as named in a file: a pid alone may be reused by another process later.
struct ProcessId {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, from /proc/<pid>/stat
  friend bool operator==(const ProcessId&, const ProcessId&) = default;
};

// What arrived from the child's piped outputs during one `read_output`.
struct ChildText {
  std::string out;
  std::string err;
  bool out_open = false;  // the pipe may still give more
  bool err_open = false;
};

// Owns the child and the write end of its standard input. Destroying it closes the pipes and
// leaves a running child alone (a zombie is reaped by the next wait on it, or at exit).
// `signal`, `poll` and the questions after it may be called from any thread; `read_output` from
// one thread at a time, and the input from one thread at a time.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The child's pid and start time; none when it could not be read (the child is gone).
  std::optional<ProcessId> id() const { return id_; }

  // Writes all of `bytes` to the child's standard input. A child that has closed its input or
  // exited gives an error, never a SIGPIPE.
  std::expected<void, std::string> write_input(std::string_view bytes);
  void close_input();
  // Waits up to `timeout` for text on the piped outputs, or for the child's end, and returns
  // what is there. Call from one thread at a time. With both closed (or none piped) it waits for
  // the child's end only.
  ChildText read_output(std::chrono::milliseconds timeout);
  // Asks without waiting whether the child has ended; reaps it when it has.
  ChildState poll();
  // After kExited: how it ended, "exited with status 1", "killed by signal 9 (Killed)".
  std::string ending() const;
  // After kExited: it ended by exit status 0.
  bool exited_cleanly() const;
  // After kExited: the signal that ended it, 0 when it exited.
  int end_signal() const;
  // The CPU time the child has used so far, all its threads, in clock ticks; none once it is
  // reaped or when it cannot be read.
  std::optional<std::uint64_t> cpu_ticks() const;
  // Sends `signal` to a child not yet reaped; to its whole group when it has one of its own
  // (`end_signal` or `end_by_itself`). Such a child's group is killed once it has ended, before
  // it is reaped: nothing it started outlives it.
  void signal(int signal);
  // Ends the child (and its group) with SIGKILL and waits for it, and up to 5 s for the rest of
  // its group.
  void kill_and_wait();

 private:
  friend std::expected<std::unique_ptr<Child>, std::string> spawn_child(
      const ChildCommand& command);
  Child(pid_t pid, int input, int out, int err);
  void set_status(int status);

  pid_t pid_;
  int input_;
  int out_;
  int err_;
  int ended_ = -1;  // a descriptor that becomes readable when the child ends; -1: none
  std::optional<ProcessId> id_;
  mutable std::mutex mutex_;  // guards the two below: a signal never reaches a reaped pid
  bool reaped_ = false;
  int status_ = 0;
  bool own_group_ = false;
};

// Starts the program with the program's environment and current folder. The child gets the
// default action for SIGPIPE even though this process ignores it.
std::expected<std::unique_ptr<Child>, std::string> spawn_child(const ChildCommand& command);

// Makes a write to a closed pipe an error (EPIPE) instead of a signal that ends the program.
// Idempotent; spawn_child calls it.
void ignore_broken_pipes();

// The process's start time; none when no such process runs (or it is a zombie).
std::optional<std::uint64_t> process_start_time(pid_t pid);
// The process still runs and is the one named (same start time).
bool process_runs(const ProcessId& process);

// Ends a process that is not a child of this one, with the process group it leads, if any (a
// recorder's part runs in a group of its own, with what it started): `signal` first, SIGKILL
// to what still runs after `grace`; waits until the process and every member of its group have
// ended (at most `grace` and 5 s more), also those left once the leader itself has ended. A
// leader already gone (its number free) still has its group ended while a member of it runs
// that started no earlier than the leader and no later than `gone_leader_until` (a start time
// as `ProcessId` holds it: when the leader's work is known to have ended); without that bound
// such a group is left alone. Only the process named (same start time) and its group are
// signalled: never a process or group that got the number later (a group is taken for the
// leader's only while no other process holds the number and a member of it is seen to live),
// and never this program's own group. Answers what happened to all of them: kNotRunning
// (nothing of it ran), kEnded (by `signal`), kKilled (one at least needed SIGKILL), kStillRuns
// (one could not be ended).
enum class EndOutcome { kNotRunning, kEnded, kKilled, kStillRuns };
EndOutcome end_process(const ProcessId& process, int signal, std::chrono::milliseconds grace,
                       std::optional<std::uint64_t> gone_leader_until = std::nullopt);

// The start time, as `ProcessId` holds it, of a process that started at `when` by the wall
// clock as it is set now; 0 for a time before this boot.
std::uint64_t start_time_at(std::chrono::system_clock::time_point when);

// The kernel sends a signal to a whole process group through a pidfd (Linux 6.9 and later).
// Older ones are served by the group's number, under the same rules.
bool kernel_signals_groups_by_pidfd();
// For tests: act as if the kernel could not (true), so that the other way is taken.
void pretend_no_group_signals_by_pidfd(bool pretend);

// The processes of this user (other than this one) that hold `path` open for writing.
std::vector<pid_t> processes_writing(const std::filesystem::path& path);

}  // namespace brimlow::platform
