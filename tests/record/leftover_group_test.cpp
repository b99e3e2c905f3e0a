// The next start after a program killed while recording, when the recorder it names is gone too
// but left a helper in its process group that ignores SIGINT and SIGTERM and still holds the
// recording open: the helper is ended before the file is looked at, so the file is settled by
// this start instead of being left to a helper that never ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "platform/process/child_process.hpp"
#include "platform_process/written_process.hpp"
#include "record/recording.hpp"
#include "shell/app.hpp"
#include "support/test_servers.hpp"

namespace brimlow {
namespace {

TEST(RecordLeftoverGroup, AHelperLeftInTheGoneRecordersGroupEndsBeforeTheFileIsTouched) {
  test::TempDir dir;
  const auto file = dir.path() / "recording.mp4";
  std::ofstream(file).close();  // the placeholder the start reserved, held by the helper
  const auto helper_file = dir.path() / "helper";
  const auto leader_file = dir.path() / "leader";
  const std::string helper =
      "sh -c 'exec 3>>\"$2\"; trap \"\" INT TERM; echo $$ > \"$1\"; exec sleep 600' sh \"$1\" "
      "\"$3\" & ";
  auto leader = test::ChildProcess::spawn({"/bin/sh", "-c", "echo $$ > \"$2\"; " + helper + "wait",
                                           "sh", helper_file.string(), leader_file.string(),
                                           file.string()});
  ASSERT_TRUE(leader);
  const auto leader_id = test::written_process(leader_file);
  const auto helper_id = test::written_process(helper_file);
  ASSERT_TRUE(leader_id && helper_id);
  ASSERT_TRUE(test::wait_until([&] { return !platform::processes_writing(file).empty(); }));
  std::filesystem::create_directories(dir.path() / "config");
  {
    // The program that recorded: its end lets go of the mark's lock.
    shell::MemoryApp program(dir.path() / "config");
    ASSERT_TRUE(record::remember_recording(program, file, {*leader_id}));
  }
  // Killed with the program; reaped, so that its number is held by its group alone.
  ASSERT_TRUE(leader->signal(SIGKILL));
  ASSERT_EQ(leader->wait(), -1);

  shell::MemoryApp app(dir.path() / "config");
  record::keep_interrupted_recording(app);

  const bool helper_runs = platform::process_runs(*helper_id);
  if (helper_runs) ::kill(helper_id->pid, SIGKILL);
  EXPECT_FALSE(helper_runs);
  // Nothing wrote it any more: the empty placeholder went, and with it its mark.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::error_code ignored;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "config" / "recordings-in-progress", ignored));
}

}  // namespace
}  // namespace brimlow
