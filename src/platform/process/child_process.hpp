#pragma once
// A program started as a child process from an argument list, never through a shell, with a
// pipe to its standard input. Used for the external recorder.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::platform {

enum class ChildOutput { kDiscard, kInherit };

struct ChildCommand {
  std::filesystem::path program;  // absolute; not searched for
  std::vector<std::string> args;  // without the program
  ChildOutput out = ChildOutput::kDiscard;
  ChildOutput err = ChildOutput::kDiscard;
};

enum class ChildState { kRunning, kExited, kUnknown };

// Owns the child and the write end of its standard input. Destroying it closes the pipe and
// leaves a running child alone (a zombie is reaped by the next wait on it, or at exit).
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input. A child that has closed its input or
  // exited gives an error, never a SIGPIPE.
  std::expected<void, std::string> write_input(std::string_view bytes);
  void close_input();
  // Asks without waiting whether the child has ended; reaps it when it has.
  ChildState poll();
  // Ends the child with SIGKILL and waits for it.
  void kill_and_wait();

 private:
  friend std::expected<std::unique_ptr<Child>, std::string> spawn_child(
      const ChildCommand& command);
  Child(pid_t pid, int input) : pid_(pid), input_(input) {}

  pid_t pid_;
  int input_;
  bool reaped_ = false;
};

// Starts the program with the program's environment and current folder. The child gets the
// default action for SIGPIPE even though this process ignores it.
std::expected<std::unique_ptr<Child>, std::string> spawn_child(const ChildCommand& command);

// Makes a write to a closed pipe an error (EPIPE) instead of a signal that ends the program.
// Idempotent; spawn_child calls it.
void ignore_broken_pipes();

}  // namespace brimlow::platform
