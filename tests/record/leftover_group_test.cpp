// The next start after a program killed while recording, when the recorder it names is gone too
// but left a helper in its process group that ignores SIGINT and SIGTERM and still holds the
// recording open: the helper is ended before the file is looked at, so the file is settled by
// this start instead of being left to a helper that never ends. A group of that number is
// followed only while it can be the recorder's: not when the number may have come round to
// another program's group since (a shell job whose first process has ended while the rest runs).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>

#include "platform/process/child_process.hpp"
#include "platform_process/written_process.hpp"
#include "record/recording.hpp"
#include "shell/app.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

// A recorder gone that left a helper in its group (ignoring SIGINT and SIGTERM, holding
// `file` open): its leader killed and reaped, so that its number is held by its group alone.
struct GoneRecorder {
  explicit GoneRecorder(const test::TempDir& dir, const std::filesystem::path& file) {
    const auto helper_file = dir.path() / "helper";
    const auto leader_file = dir.path() / "leader";
    const std::string helper =
        "sh -c 'exec 3>>\"$2\"; trap \"\" INT TERM; echo $$ > \"$1\"; exec sleep 600' sh \"$1\" "
        "\"$3\" & ";
    leader =
        test::ChildProcess::spawn({"/bin/sh", "-c", "echo $$ > \"$2\"; " + helper + "wait", "sh",
                                   helper_file.string(), leader_file.string(), file.string()});
    if (!leader) return;
    leader_id = test::written_process(leader_file);
    helper_id = test::written_process(helper_file);
    if (!leader_id || !helper_id) return;
    if (!test::wait_until([&] { return !platform::processes_writing(file).empty(); })) return;
    ready = true;
  }
  void kill_leader() {
    ASSERT_TRUE(leader->signal(SIGKILL));
    ASSERT_EQ(leader->wait(), -1);
  }
  // Whether the helper still ran; it is ended here either way.
  bool end_helper() {
    const bool runs = platform::process_runs(*helper_id);
    if (runs) ::kill(helper_id->pid, SIGKILL);
    return runs;
  }
  std::optional<test::ChildProcess> leader;
  std::optional<platform::ProcessId> leader_id;
  std::optional<platform::ProcessId> helper_id;
  bool ready = false;
};

std::filesystem::path only_mark(const std::filesystem::path& config) {
  std::vector<std::filesystem::path> marks;
  for (const auto& entry : std::filesystem::directory_iterator(config / "recordings-in-progress")) {
    if (entry.path().extension() == ".mark") marks.push_back(entry.path());
  }
  return marks.size() == 1 ? marks.front() : std::filesystem::path();
}

// The recording's file and mark were last written a minute ago: the recording ended before the
// processes of the test started.
void ended_a_minute_ago(const std::filesystem::path& file, const std::filesystem::path& mark) {
  const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& written : {file, mark}) std::filesystem::last_write_time(written, then);
}

// What a start does with a live member of the group that has the number of the gone recorder the
// mark names: ended only for a recording cut short by the program's end, only when it started
// while the recording ran, and only by the first start that settles the recording.
TEST(RecordLeftoverGroup, AMemberOfTheGoneRecordersGroupIsEndedOnlyWhileItCanBeTheRecorders) {
  enum class Ended { kByTheProgram, kKeptAtItsStop, kByAQuit };
  struct Case {
    const char* what;
    Ended ended;
    bool before_the_member;  // the recording ended before the member started
    // A start settled the mark before this one, and the recording's file was written since.
    bool settled_before = false;
    bool member_ends = false;
  };
  const Case cases[] = {
      {"cut short by the program's end while the member ran", Ended::kByTheProgram, false, false,
       true},
      {"cut short before the member started", Ended::kByTheProgram, true},
      {"kept at its stop", Ended::kKeptAtItsStop, false},
      {"left by a Quit", Ended::kByAQuit, false},
      {"settled by an earlier start", Ended::kByTheProgram, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto config = dir.path() / "config";
    const auto file = dir.path() / "recording.mp4";
    std::ofstream(file).close();  // the placeholder the start reserved, held by the helper
    GoneRecorder recorder(dir, file);
    ASSERT_TRUE(recorder.ready);
    std::filesystem::create_directories(config);
    {
      // The program that recorded: its end lets go of the mark's lock.
      shell::MemoryApp program(config);
      ASSERT_TRUE(record::remember_recording(program, file, {*recorder.leader_id}));
      if (c.ended == Ended::kKeptAtItsStop) {
        record::note_recording_kept(program, file, record::KeptCause::kNoSpace);
      }
      if (c.ended == Ended::kByAQuit) {
        record::note_recording_kept(program, file, record::KeptCause::kQuit);
      }
    }
    recorder.kill_leader();
    const auto mark = only_mark(config);
    ASSERT_FALSE(mark.empty());
    if (c.before_the_member) ended_a_minute_ago(file, mark);
    if (c.settled_before) {
      shell::MemoryApp earlier(config);
      record::keep_interrupted_recording(earlier);
      ASSERT_TRUE(platform::process_runs(*recorder.helper_id));
      // Written since, as a join that waits for room rewrites the parts.
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
    }

    shell::MemoryApp app(config);
    record::keep_interrupted_recording(app);

    EXPECT_EQ(recorder.end_helper(), !c.member_ends);
    // Nothing wrote it any more: the empty placeholder went, and with it its mark. Still written
    // by a process left alone, it waits for a later start.
    EXPECT_EQ(std::filesystem::exists(file), !c.member_ends);
    EXPECT_EQ(std::filesystem::exists(mark), !c.member_ends);
  }
}

// A mark of an earlier boot names process numbers of that boot: a group that has the number now
// is another program's, whatever its members' start times say, and is left alone.
TEST(RecordLeftoverGroup, AGroupOfTheNumberOfAnEarlierBootsRecorderIsLeftAlone) {
  test::TempDir dir;
  const auto file = dir.path() / "recording.mp4";
  std::ofstream(file).close();
  GoneRecorder other(dir, file);
  ASSERT_TRUE(other.ready);
  other.kill_leader();
  // The recorder of the earlier boot started at the first tick: every process now starts later.
  const auto marks = dir.path() / "config" / "recordings-in-progress";
  std::filesystem::create_directories(marks);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);  // this machine: only the boot differs
  std::ofstream(marks / "earlier.mark")
      << fmt::format("{}\nowner {} 1 0123abcd-0000-0000-0000-000000000000 {}\n{} 1\n",
                     file.string(), other.leader_id->pid, host, other.leader_id->pid);

  shell::MemoryApp app(dir.path() / "config");
  record::keep_interrupted_recording(app);

  EXPECT_TRUE(other.end_helper());
}

}  // namespace
}  // namespace brimlow
