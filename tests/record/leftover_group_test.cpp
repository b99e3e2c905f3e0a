// The next start after a program killed while recording, when the recorder it names is gone too
// but left a helper in its process group that ignores SIGINT and SIGTERM and still holds the
// recording open: the helper is ended before the file is looked at, so the file is settled by
// this start instead of being left to a helper that never ends.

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

TEST(RecordLeftoverGroup, AHelperLeftInTheGoneRecordersGroupEndsBeforeTheFileIsTouched) {
  test::TempDir dir;
  const auto file = dir.path() / "recording.mp4";
  std::ofstream(file).close();  // the placeholder the start reserved, held by the helper
  GoneRecorder recorder(dir, file);
  ASSERT_TRUE(recorder.ready);
  std::filesystem::create_directories(dir.path() / "config");
  {
    // The program that recorded: its end lets go of the mark's lock.
    shell::MemoryApp program(dir.path() / "config");
    ASSERT_TRUE(record::remember_recording(program, file, {*recorder.leader_id}));
  }
  recorder.kill_leader();

  shell::MemoryApp app(dir.path() / "config");
  record::keep_interrupted_recording(app);

  EXPECT_FALSE(recorder.end_helper());
  // Nothing wrote it any more: the empty placeholder went, and with it its mark.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "config" / "recordings-in-progress", ignored));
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
