// Ending a process that is not this program's child: a recorder's part leads a process group with
// what it started (a wrapper script's ffmpeg), and all of it ends; a process named by a start time
// that is not its own, or one that leads no group, never takes others with it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "platform/process/child_process.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

using platform::EndOutcome;
using test::TempDir;

// The pid a script wrote to `file`, once it has, with its start time.
std::optional<platform::ProcessId> written_process(const std::filesystem::path& file) {
  pid_t pid = 0;
  const bool written = test::wait_until([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  if (!written) return std::nullopt;
  const auto start = platform::process_start_time(pid);
  if (!start) return std::nullopt;
  return platform::ProcessId{pid, *start};
}

TEST(EndProcess, TheProcessEndsWithTheGroupItLeadsAndNothingElse) {
  struct Case {
    const char* what;
    const char* script;  // its child's pid goes to "$1"
    bool own_group;      // started in a group of its own, as a recorder's part
    bool stale;          // named with a start time that is not its own
    EndOutcome outcome;
    bool child_ends;
  };
  const Case cases[] = {
      {"a leader and its child end on the signal", "sleep 600 & echo $! > \"$1\"; wait", true,
       false, EndOutcome::kEnded, true},
      {"a leader that ends on the signal takes its child that ignores it",
       "trap 'exit 0' TERM; (trap '' TERM; exec sleep 600) & echo $! > \"$1\"; wait", true, false,
       EndOutcome::kKilled, true},
      {"a group that ignores the signal is killed",
       "trap '' TERM; sleep 600 & echo $! > \"$1\"; wait", true, false, EndOutcome::kKilled, true},
      {"a start time that is not the process's own reaches nothing",
       "sleep 600 & echo $! > \"$1\"; wait", true, true, EndOutcome::kNotRunning, false},
      {"a process that leads no group ends alone", "sleep 600 & echo $! > \"$1\"; wait", false,
       false, EndOutcome::kEnded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto child_file = dir.path() / "child";
    const auto leader_file = dir.path() / "leader";
    // The leader writes its own pid once its trap is set, then starts its child.
    const std::string script = std::string("echo $$ > \"$2\"; ") + c.script;
    std::optional<test::ChildProcess> grouped;
    std::unique_ptr<platform::Child> alone;
    if (c.own_group) {
      grouped = test::ChildProcess::spawn(
          {"/bin/sh", "-c", script, "sh", child_file.string(), leader_file.string()});
      ASSERT_TRUE(grouped);
    } else {
      platform::ChildCommand command;
      command.program = "/bin/sh";
      command.args = {"-c", script, "sh", child_file.string(), leader_file.string()};
      auto spawned = platform::spawn_child(command);
      ASSERT_TRUE(spawned) << spawned.error();
      alone = std::move(*spawned);
    }
    const auto leader = written_process(leader_file);
    const auto child = written_process(child_file);
    ASSERT_TRUE(leader && child);
    platform::ProcessId named = *leader;
    if (c.stale) ++named.start_time;

    const EndOutcome outcome =
        platform::end_process(named, SIGTERM, std::chrono::milliseconds(300));

    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(platform::process_runs(*leader), c.stale);
    EXPECT_EQ(platform::process_runs(*child), !c.child_ends);
    if (platform::process_runs(*child)) ::kill(child->pid, SIGKILL);
    if (alone) alone->kill_and_wait();
  }
}

}  // namespace
}  // namespace brimlow
