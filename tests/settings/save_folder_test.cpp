// The save folder, file timestamps and collision-free output files.

#include "settings/save_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "settings/settings_file.hpp"
#include "settings/test_support.hpp"

namespace brimlow::settings {
namespace {

namespace fs = std::filesystem;

// A fixed stamp keeps expected file names independent of the clock.
constexpr std::string_view kStamp = "2025-03-07_14-05-09";

// Turns a text into the byte vector that write_unique_file_at takes.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(SaveFolder, TrimmedSettingOrDefault) {
  // save_folder reads the managed settings and trims them, including the trailing multi-byte
  // space, whereas normalisation leaves save_dir untrimmed.
  shell::MemoryApp app(std::unexpected(std::string("none")));
  Settings settings = default_settings();
  settings.save_dir = "  /data/Shots \xE3\x80\x80";
  app.manage<SettingsState>(settings);
  EXPECT_EQ(save_folder(app), fs::path("/data/Shots"));

  shell::MemoryApp blank(std::unexpected(std::string("none")));
  // A setting of only white space falls back to the default folder.
  settings.save_dir = "  \t ";
  blank.manage<SettingsState>(settings);
  EXPECT_EQ(save_folder(blank), default_save_folder(blank));
  // No Pictures folder is set up in the test home: the home's "Screenshots".
  EXPECT_EQ(default_save_folder(blank), test::isolated_home() / "Screenshots");
}

TEST(FileTimestamp, LocalTimeZeroPaddedWithDaylightSaving) {
  EXPECT_TRUE(
      std::regex_match(file_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})")));

  // TZ is process-wide, so the old value is saved and put back, and tzset follows each change so
  // the C library rereads it. EXPECT rather than ASSERT is used so a failed check still reaches
  // the restore.
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  // A POSIX rule string with one offset in winter and another in summer, so the two instants below
  // check that daylight saving is applied.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(file_timestamp_at(1741352709), kStamp);                 // 13:05:09 UTC, winter
  EXPECT_EQ(file_timestamp_at(1751371200), "2025-07-01_14-00-00");  // 12:00:00 UTC, summer
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(WriteUniqueFile, CountsFromTwoToAThousandThenFails) {
  test::TempFolder temp;
  // Neither "new" nor "Screenshots" exists yet, so the write must create missing parent folders.
  const fs::path folder = temp.path() / "new" / "Screenshots";

  auto first = write_unique_file_at(folder, "Brimlow", "png", bytes_of("one"), kStamp);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, folder / "Brimlow_2025-03-07_14-05-09.png");
  EXPECT_EQ(test::read_file(*first), "one");

  // Same stamp again: the first file is not overwritten, and the second gets _2, not _1.
  auto second = write_unique_file_at(folder, "Brimlow", "png", bytes_of("two"), kStamp);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, folder / "Brimlow_2025-03-07_14-05-09_2.png");
  EXPECT_EQ(test::read_file(*first), "one");

  // Empty files take 3 to 999, so the next free number is 1000, the last one allowed; an empty
  // byte vector still creates a zero-byte file.
  for (int n = 3; n <= 999; ++n) {
    std::ofstream(folder / fmt::format("Brimlow_{}_{}.png", kStamp, n));
  }
  auto last = write_unique_file_at(folder, "Brimlow", "png", {}, kStamp);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(*last, folder / "Brimlow_2025-03-07_14-05-09_1000.png");
  EXPECT_EQ(fs::file_size(*last), 0u);

  // With 1000 taken the write fails rather than overwriting, and the message names the stem and
  // the folder.
  auto full = write_unique_file_at(folder, "Brimlow", "png", bytes_of("x"), kStamp);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "too many files named Brimlow_2025-03-07_14-05-09 in " + folder.string());
}

TEST(WriteUniqueFile, RacingWritersNeverShareAFile) {
  test::TempFolder temp;
  // Eight threads with the same stamp must each get their own name and keep their own bytes; a
  // writer that fails leaves an empty path, which lowers the distinct count.
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<fs::path> paths(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto path =
          write_unique_file_at(temp.path(), "Brimlow", "png", bytes_of(std::to_string(i)), kStamp);
      if (path) paths[i] = *path;
    });
  }
  for (auto& writer : writers) writer.join();
  std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(test::read_file(paths[i]), std::to_string(i));
}

TEST(WriteUniqueFile, FailedWriteRemovesTheFile) {
  test::TempFolder temp;
  // A file size limit makes the write fail part-way, as a full disk would.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  // Past the limit the kernel sends SIGXFSZ, which would end the test process; with it ignored,
  // the write fails with an error instead. The limit and handler are put back before any ASSERT
  // can leave the test early.
  std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_unique_file_at(temp.path(), "Brimlow", "png",
                                      std::vector<std::uint8_t>(64 * 1024, 1), kStamp);
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(written.has_value());
  const fs::path file = temp.path() / "Brimlow_2025-03-07_14-05-09.png";
  EXPECT_TRUE(written.error().starts_with("cannot write " + file.string() + ": "))
      << written.error();
  // The partly written file is removed, not left truncated.
  EXPECT_FALSE(fs::exists(file));
}

TEST(WriteUniqueFile, FolderThatCannotBeCreated) {
  test::TempFolder temp;
  // A regular file where a folder is needed makes the nested folder impossible to create.
  std::ofstream(temp.path() / "file");
  auto written = write_unique_file_at(temp.path() / "file" / "sub", "Brimlow", "mp4", {}, kStamp);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("cannot create " +
                                          (temp.path() / "file" / "sub").string() + ": "))
      << written.error();
}

}  // namespace
}  // namespace brimlow::settings
