// Durable writes: a file is whole under its name or absent, and nothing temporary stays behind.

#include "platform/files/durable_file.hpp"
#include "platform/files/rejected_copy.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

namespace fs = std::filesystem;

// File names only, for comparing folder contents and spotting leftover temporaries.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A missing file reads as an empty string, because the stream fails and yields no characters.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// shots(3) names shot_1.png to shot_3.png, and any n above 3 gives nullopt, which ends the
// sequence.
NameSequence shots(int last) {
  return [last](int n) -> std::optional<std::string> {
    if (n > last) return std::nullopt;
    return fmt::format("shot_{}.png", n);
  };
}

// Runs `body` with writes limited to `bytes` per file; SIGXFSZ ignored as the program does.
template <class Body>
void with_file_size_limit(rlim_t bytes, Body body) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the old soft limit can be restored
  // afterwards.
  small.rlim_cur = bytes;
  // The signal is ignored before lowering the limit, so an oversize write fails with an error
  // instead of killing the test process.
  ignore_file_size_signal();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  body();
  ::setrlimit(RLIMIT_FSIZE, &before);
}

TEST(DurableFile, ReplacesKeepsOrRefusesAndLeavesNoTemporary) {
  test::TempDir temp;
  const fs::path target = temp.path() / "shares.json";
  // 64 KiB against a 4096-byte limit, so the write fails partway.
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* what;
    std::string existing;  // empty: no file before
    Existing mode;
    std::string bytes;
    rlim_t limit;  // 0: none
    std::string after;
    std::string error_start;  // empty: success
  };
  const Case cases[] = {
      {"new file", "", Existing::kReplace, "new", 0, "new", ""},
      {"replaced", "old", Existing::kReplace, "new", 0, "new", ""},
      {"kept, not replaced", "old", Existing::kKeep, "new", 0, "old",
       target.string() + " already exists"},
      {"new under keep", "", Existing::kKeep, "new", 0, "new", ""},
      {"a write that fails keeps the old file", "old", Existing::kReplace, big, 4096, "old",
       "cannot write " + target.string() + ": "},
  };
  for (const Case& c : cases) {
    // Each case starts with no target file.
    fs::remove(target);
    // The temporary stream writes and closes at the end of this statement.
    if (!c.existing.empty()) std::ofstream(target) << c.existing;
    FileWrite how;
    how.existing = c.mode;
    std::expected<void, std::string> written;
    if (c.limit) {
      with_file_size_limit(c.limit, [&] { written = write_file_durably(target, c.bytes, how); });
    } else {
      written = write_file_durably(target, c.bytes, how);
    }
    if (c.error_start.empty()) {
      EXPECT_TRUE(written) << c.what << ": " << written.error();
    } else {
      ASSERT_FALSE(written) << c.what;
      EXPECT_TRUE(written.error().starts_with(c.error_start)) << c.what << ": " << written.error();
    }
    // In the failing case the target still reads "old": the new bytes never reached it.
    EXPECT_EQ(read(target), c.after) << c.what;
    // Only the target's name remains, so no temporary file is left, even after a failure.
    EXPECT_EQ(names_in(temp.path()), std::set<std::string>{"shares.json"}) << c.what;
  }
}

// A dotfile manager keeps the file in a repository and links it into the configuration folder:
// the write lands in the repository's file and the link stays.
TEST(DurableFile, ReplacesTheFileAtTheEndOfItsLinks) {
  struct Case {
    const char* name;
    const char* link;  // the link in the configuration folder, as written
    const char* via;   // a second link in the repository the first one names, or nullptr
    const char* file;  // the file, relative to the repository
    bool file_exists;
  };
  // "ABS/" becomes an absolute path into the repository. Other links are relative to the
  // configuration folder: "../repo/brimlow/shares.json" from config resolves to
  // temp/repo/brimlow/shares.json. The third case goes through two links, and the last link is
  // dangling, so its file is created.
  const Case cases[] = {
      {"settings.json", "ABS/settings.json", nullptr, "settings.json", true},
      {"shares.json", "../repo/brimlow/shares.json", nullptr, "brimlow/shares.json", true},
      {"settings.json", "ABS/current", "dotfiles/settings.json", "dotfiles/settings.json", true},
      {"shares.json", "../repo/new-shares.json", nullptr, "new-shares.json", false},
  };
  for (const Case& c : cases) {
    test::TempDir temp;
    const fs::path config = temp.path() / "config";
    const fs::path repo = temp.path() / "repo";
    const fs::path file = repo / c.file;
    fs::create_directories(config);
    fs::create_directories(file.parent_path());
    if (c.file_exists) std::ofstream(file) << "old";
    std::string link = c.link;
    if (link.starts_with("ABS/")) link = (repo / link.substr(4)).string();
    // The second link, "current", is placed in the repository and points at the file.
    if (c.via) fs::create_symlink(repo / c.via, repo / "current");
    const fs::path target = config / c.name;
    // The link text is stored as written, so relative links stay relative.
    fs::create_symlink(link, target);

    ASSERT_TRUE(write_file_durably(target, "new")) << c.link;
    EXPECT_TRUE(fs::is_symlink(target)) << c.link;
    // The write must not rewrite the link text.
    EXPECT_EQ(fs::read_symlink(target), fs::path(link)) << c.link;
    EXPECT_EQ(read(file), "new") << c.link;
    EXPECT_EQ(names_in(config), std::set<std::string>{c.name}) << c.link;
    EXPECT_EQ(names_in(file.parent_path()).count(file.filename()), 1u) << c.link;
    // No ".tmp" file may remain next to the real file.
    for (const auto& name : names_in(file.parent_path())) {
      EXPECT_FALSE(name.ends_with(".tmp")) << c.link << ": " << name;
    }
  }
}

TEST(DurableFile, NewFileHasTheModeLessTheUmask) {
  test::TempDir temp;
  FileWrite how;
  how.mode = 0600;
  how.create_private_folders = true;
  const fs::path target = temp.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_durably(target, "{}", how));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(target.parent_path().c_str(), &info), 0);
  // Only the innermost folder, "b", is checked.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DurableFile, UniqueNamesAreTakenInTurnAndNeverReplaced) {
  test::TempDir temp;
  // shot_1.png is taken, so the first write must move on to shot_2.png.
  std::ofstream(temp.path() / "shot_1.png") << "earlier";
  auto second = write_unique_file_durably(temp.path(), shots(3), "two");
  // The outer expected reports errors. The inner optional is empty when no name is free.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, temp.path() / "shot_2.png");
  auto third = write_unique_file_durably(temp.path(), shots(3), "three");
  ASSERT_TRUE(third && *third);
  // All three names are taken: success, but no path.
  auto none = write_unique_file_durably(temp.path(), shots(3), "four");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // every name taken
  // An existing file is never replaced.
  EXPECT_EQ(read(temp.path() / "shot_1.png"), "earlier");
  EXPECT_EQ(read(temp.path() / "shot_3.png"), "three");
  EXPECT_EQ(names_in(temp.path()),
            (std::set<std::string>{"shot_1.png", "shot_2.png", "shot_3.png"}));
}

TEST(DurableFile, AFailedUniqueWriteLeavesNothingUnderAnyName) {
  test::TempDir temp;
  std::expected<std::optional<fs::path>, std::string> written;
  with_file_size_limit(4096, [&] {
    written = write_unique_file_durably(temp.path(), shots(5), std::string(64 * 1024, 'x'));
  });
  ASSERT_FALSE(written);
  // The failure names the first name tried, and nothing is left under it or any other name.
  EXPECT_TRUE(
      written.error().starts_with("cannot write " + (temp.path() / "shot_1.png").string() + ": "))
      << written.error();
  EXPECT_TRUE(names_in(temp.path()).empty());
}

// A folder on a file system that is full: a private mount namespace with a tiny tmpfs, in a
// child process. Skipped where the system allows no such namespace.
TEST(DurableFile, AFullFolderLeavesNothingUnderAnyName) {
  test::TempDir temp;
  // The namespace changes happen in a forked child, so the test process keeps its own mounts.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // A user namespace lets an unprivileged process create a mount namespace. Exit code 77 marks
    // "not possible here", which the parent turns into a skip.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    // Linux requires setgroups to be denied before an unprivileged process writes gid_map.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps root inside the namespace to the calling user, giving mount rights only there.
    std::ofstream("/proc/self/uid_map") << fmt::format("0 {} 1", uid);
    std::ofstream("/proc/self/gid_map") << fmt::format("0 {} 1", gid);
    // Private propagation keeps the tmpfs mount from reaching the parent's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // A 32 KiB tmpfs over the folder, so the 256 KiB write cannot fit.
    if (::mount("tmpfs", temp.path().c_str(), "tmpfs", 0, "size=32k") != 0) ::_exit(77);
    auto written = write_unique_file_durably(temp.path(), shots(5), std::string(256 * 1024, 'x'));
    const bool failed = !written && written.error().starts_with("cannot write ");
    ::_exit(failed && names_in(temp.path()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DurableFile, RacingUniqueWritersNeverShareAFile) {
  test::TempDir temp;
  // Eight threads race for names shot_1.png to shot_100.png.
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<std::optional<fs::path>> paths(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // A writer that fails leaves its slot empty, which the ASSERT below catches.
      if (auto path = write_unique_file_durably(temp.path(), shots(100), std::to_string(i))) {
        paths[i] = *path;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::set<fs::path> distinct;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(paths[i]);
    distinct.insert(*paths[i]);
    EXPECT_EQ(read(*paths[i]), std::to_string(i));
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(names_in(temp.path()).size(), static_cast<std::size_t>(kWriters));
}

// A rejected file's copies are numbered past the highest one there, whatever else stands beside
// them, and only the newest few stay.
TEST(RejectedCopy, NumbersUpPastTheHighestAndKeepsTheNewest) {
  brimlow::test::TempDir dir;
  const fs::path file = dir.path() / "list.json";
  // Distractors: an unnumbered copy, the zero-padded "07", the non-numeric "x" and another file's
  // copy. None of them count, so despite "07" the next number after .4 is 5.
  for (const char* other : {"list.json", "list.json.rejected", "list.json.rejected.07",
                            "list.json.rejected.x", "other.json.rejected.9"}) {
    std::ofstream(dir.path() / other) << other;
  }
  std::ofstream(dir.path() / "list.json.rejected.4") << "four";

  auto kept = keep_rejected_copy(file, "first", 3);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir.path() / "list.json.rejected.5");
  // These become .6 and .7.
  for (const char* bytes : {"second", "third"}) ASSERT_TRUE(keep_rejected_copy(file, bytes, 3));

  // With three kept, .5, .6 and .7 stay and the older .4 is gone, while the distractors are
  // untouched.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"list.json", "list.json.rejected", "list.json.rejected.07",
                                   "list.json.rejected.x", "other.json.rejected.9",
                                   "list.json.rejected.5", "list.json.rejected.6",
                                   "list.json.rejected.7"}));
  EXPECT_EQ(read(dir.path() / "list.json.rejected.5"), "first");
  EXPECT_EQ(read(dir.path() / "list.json.rejected.7"), "third");
  EXPECT_EQ(read(file), "list.json");
  struct stat info {};
  ASSERT_EQ(::stat(kept->c_str(), &info), 0);
  // The copy is created with mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file in a folder that does not exist gives an error.
  EXPECT_FALSE(keep_rejected_copy(dir.path() / "missing" / "list.json", "x"));
}

}  // namespace
}  // namespace brimlow::platform
