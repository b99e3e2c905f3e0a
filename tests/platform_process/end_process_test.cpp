// Ending a process that is not this program's child: a recorder's part leads a process group with
// what it started (a wrapper script's ffmpeg), and all of it ends, also what a leader already gone
// left in it while its work ran; a process named by a start time that is not its own, one that
// leads no group, and a gone leader whose number may have come round to another group since,
// never take others with it. Both ways of signalling a group are checked.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/process/child_process.hpp"
#include "platform_process/written_process.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace platform {
void PrintTo(EndOutcome outcome, std::ostream* out) {
  constexpr const char* kNames[] = {"kNotRunning", "kEnded", "kKilled", "kStillRuns"};
  *out << kNames[static_cast<int>(outcome)];
}
}  // namespace platform
namespace {

using platform::EndOutcome;
using test::child_of_leader;
using test::TempDir;
using test::written_process;

// The leader writes its own pid to "$2" once its trap is set, then starts its child.
constexpr const char* kLeaderEndsOnTerm = "trap 'exit 0' TERM; echo $$ > \"$2\"; ";
constexpr const char* kLeaderIgnoresTerm = "trap '' TERM; echo $$ > \"$2\"; ";
constexpr const char* kLeaderDefault = "echo $$ > \"$2\"; ";

// The same expectations whichever way the group is signalled.
void ends_the_process_with_the_group_it_leads_and_nothing_else() {
  enum class Before { kNothing, kLeaderKilled, kNamedLater };
  // Until when the caller knows the gone leader's work ran.
  enum class Until { kAfterChild, kUnknown, kBeforeChild };
  struct Case {
    const char* what;
    const char* leader;  // its part of the script
    bool child_ignores;
    bool own_group;  // started in a group of its own, as a recorder's part
    Before before;
    bool stale;  // named with a start time that is not its own
    EndOutcome outcome;
    bool leader_ends;
    bool child_ends;
    Until until = Until::kAfterChild;
  };
  const Case cases[] = {
      {"a leader and its child end on the signal", kLeaderDefault, false, true, Before::kNothing,
       false, EndOutcome::kEnded, true, true},
      {"a leader that ends on the signal takes its child that ignores it", kLeaderEndsOnTerm, true,
       true, Before::kNothing, false, EndOutcome::kKilled, true, true},
      {"a group that ignores the signal is killed", kLeaderIgnoresTerm, true, true,
       Before::kNothing, false, EndOutcome::kKilled, true, true},
      {"a start time that is not the process's own reaches nothing", kLeaderDefault, false, true,
       Before::kNothing, true, EndOutcome::kNotRunning, false, false},
      {"a process that leads no group ends alone", kLeaderDefault, false, false, Before::kNothing,
       false, EndOutcome::kEnded, true, false},
      {"a leader killed and reaped before leaves its group to be ended", kLeaderDefault, true, true,
       Before::kLeaderKilled, false, EndOutcome::kKilled, true, true},
      {"a group whose members all started before the named leader is not its group",
       kLeaderDefault, true, true, Before::kNamedLater, false, EndOutcome::kNotRunning, true,
       false},
      {"a gone leader's group is left alone when its work may have ended at any time",
       kLeaderDefault, true, true, Before::kLeaderKilled, false, EndOutcome::kNotRunning, true,
       false, Until::kUnknown},
      {"a member that started after the gone leader's work ended is another program's",
       kLeaderDefault, true, true, Before::kLeaderKilled, false, EndOutcome::kNotRunning, true,
       false, Until::kBeforeChild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto child_file = dir.path() / "child";
    const auto leader_file = dir.path() / "leader";
    const std::string script = c.leader + child_of_leader(c.child_ignores ? "TERM" : "") + "wait";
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
    if (c.before == Before::kNamedLater) named.start_time = child->start_time + 1000;
    if (c.before != Before::kNothing) {
      ASSERT_TRUE(grouped->signal(SIGKILL));
      ASSERT_EQ(grouped->wait(), -1);  // reaped: its number is held by its group alone
    }

    std::optional<std::uint64_t> until;
    if (c.until == Until::kAfterChild) until = child->start_time + 100;
    if (c.until == Until::kBeforeChild) until = child->start_time - 1;

    const EndOutcome outcome =
        platform::end_process(named, SIGTERM, std::chrono::milliseconds(300), until);

    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(platform::process_runs(*leader), !c.leader_ends);
    EXPECT_EQ(platform::process_runs(*child), !c.child_ends);
    if (platform::process_runs(*child)) ::kill(child->pid, SIGKILL);
    if (alone) alone->kill_and_wait();
  }
}

TEST(EndProcess, TheProcessEndsWithTheGroupItLeadsThroughTheKernelsGroupSignal) {
  if (!platform::kernel_signals_groups_by_pidfd()) {
    GTEST_SKIP() << "this kernel cannot signal a process group through a pidfd (Linux 6.9 and "
                    "later can); the group's number serves instead, as the next test checks";
  }
  ends_the_process_with_the_group_it_leads_and_nothing_else();
}

TEST(EndProcess, TheProcessEndsWithTheGroupItLeadsByTheGroupsNumber) {
  platform::pretend_no_group_signals_by_pidfd(true);
  ends_the_process_with_the_group_it_leads_and_nothing_else();
  platform::pretend_no_group_signals_by_pidfd(false);
}

}  // namespace
}  // namespace brimlow
