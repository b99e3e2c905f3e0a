// A child started in a process group of its own takes the group with it: when it is killed by
// this program, and when it ends after this program has (a crash), what it started and left
// behind ends too, even a process that ignores the end signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/process/child_process.hpp"
#include "platform_process/written_process.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

using test::child_of_leader;
using test::TempDir;
using test::written_process;

// The leader writes its own pid to "$2" once its trap is set, starts a child that ignores SIGTERM
// and writes its pid to "$1", and waits.
std::string leader_script(const char* leader_trap) {
  return std::string(leader_trap) + " echo $$ > \"$2\"; " + child_of_leader("TERM") + "wait";
}

TEST(ChildProcess, KillAndWaitLeavesNothingOfTheGroup) {
  TempDir dir;
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", leader_script(""), "sh", (dir.path() / "child").string(),
                  (dir.path() / "leader").string()};
  command.end_by_itself = true;  // a group of its own, no watcher
  auto spawned = platform::spawn_child(command);
  ASSERT_TRUE(spawned) << spawned.error();
  const auto child = written_process(dir.path() / "child");
  ASSERT_TRUE(child);

  (*spawned)->kill_and_wait();

  EXPECT_FALSE(platform::process_runs(*child));
  if (platform::process_runs(*child)) ::kill(child->pid, SIGKILL);
}

// The program that started the group is killed; its watcher sends SIGTERM to the group, the
// leader ends on it, and what it left that ignores it is killed, long before the watcher's limit.
TEST(ChildProcess, WhatTheChildLeavesInItsGroupEndsWhenItEndsAfterAKilledProgram) {
  TempDir dir;
  auto program = test::ChildProcess::spawn(
      {BRIMLOW_SPAWN_AND_WAIT, "/bin/sh", "-c", leader_script("trap 'exit 0' TERM;"), "sh",
       (dir.path() / "child").string(), (dir.path() / "leader").string()});
  ASSERT_TRUE(program);
  const auto leader = written_process(dir.path() / "leader");
  const auto child = written_process(dir.path() / "child");
  ASSERT_TRUE(leader && child);

  ASSERT_TRUE(program->signal(SIGKILL));
  program->wait();

  bool leader_runs = true;
  bool child_runs = true;
  const bool ended = test::wait_until([&] {
    leader_runs = platform::process_runs(*leader);
    child_runs = platform::process_runs(*child);
    return !leader_runs && !child_runs;
  });
  EXPECT_TRUE(ended) << "after 30 s the leader " << (leader_runs ? "still runs" : "has ended")
                     << " and its child " << (child_runs ? "still runs" : "has ended");
  if (child_runs) ::kill(child->pid, SIGKILL);
  if (leader_runs) ::kill(leader->pid, SIGKILL);
}

}  // namespace
}  // namespace brimlow
