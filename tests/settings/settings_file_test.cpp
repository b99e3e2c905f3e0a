// Loading, saving and changing the live settings and their file.

#include "settings/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "settings/normalize.hpp"
#include "settings/test_support.hpp"
#include "shell/app.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder and an app whose config folder lies inside it. temp_ is
// declared before app_ so it is built first, because app_'s initializer calls config_dir, which
// reads temp_.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path config_dir() const { return temp_.path() / "config" / "com.brimlow"; }
  fs::path settings_path() const { return config_dir() / "settings.json"; }

  // An application whose live settings are loaded as the start-up does.
  shell::MemoryApp& started_app() {
    app_.manage<SettingsState>(load_settings(app_));
    return app_;
  }

  // Any .tmp file left in the config folder counts as left over. The folder must already exist,
  // since directory_iterator throws otherwise.
  bool temporary_files_left() const {
    for (const auto& entry : fs::directory_iterator(config_dir())) {
      if (entry.path().extension() == ".tmp") return true;
    }
    return false;
  }

  test::TempFolder temp_;
  shell::MemoryApp app_{config_dir()};
};

TEST_F(SettingsFile, MissingFileGivesNormalisedDefaultsAndWritesNothing) {
  // With no file, loading gives the same defaults normalisation would, so save_dir is filled in,
  // and no config folder is created.
  Settings loaded = load_settings(app_);
  Settings expected = default_settings();
  normalize_settings(app_, expected);
  EXPECT_EQ(loaded, expected);
  EXPECT_FALSE(loaded.save_dir.empty());
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(SettingsFile, UnreadableTextGivesDefaultsAndKeepsTheFile) {
  fs::create_directories(config_dir());
  // Three ways to be unreadable: not JSON, a repeated key and a byte-order mark. Each falls back
  // to defaults, seen through mic staying true, and the bad file is left byte for byte.
  for (const std::string text : {"not json", "{\"mic\":false,\"mic\":false}", "\xEF\xBB\xBF{}"}) {
    {
      // The inner block closes the stream, so the text is on disk before loading.
      std::ofstream out(settings_path(), std::ios::binary);
      out << text;
    }
    Settings loaded = load_settings(app_);
    EXPECT_TRUE(loaded.mic) << text;
    EXPECT_EQ(test::read_file(settings_path()), text);
  }
}

TEST_F(SettingsFile, SaveCreatesPrivateFolderAndFileThatLoadsBack) {
  shell::MemoryApp& app = started_app();
  Settings next = settings_snapshot(app);
  next.after_capture = AfterCapture::kUpload;
  next.hotkey = "Alt+\"Q\"";
  // A successful save updates the live record, writes exactly the file form, leaves nothing
  // temporary and reloads to the same record.
  ASSERT_TRUE(save_settings(app, next).has_value());

  EXPECT_EQ(settings_snapshot(app), next);
  EXPECT_EQ(test::read_file(settings_path()), settings_to_file_text(next));
  EXPECT_EQ(load_settings(app), next);
  EXPECT_FALSE(temporary_files_left());

  // The folder must be owner-only (0700) and the file owner read-write (0600).
  struct stat info {};
  ASSERT_EQ(::stat(config_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(settings_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, FailedRenameLeavesTargetLiveRecordAndNoTemporary) {
  shell::MemoryApp& app = started_app();
  const Settings before = settings_snapshot(app);
  // A folder in the file's place cannot be replaced by a rename, even for root.
  fs::create_directories(settings_path() / "inside");

  Settings next = before;
  next.mic = !before.mic;
  // The save fails with the OS text for the target and the blocking folder stays. The live record
  // is unchanged, so it only takes the new settings once the file is written.
  auto saved = save_settings(app, next);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot write " + settings_path().string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(settings_path() / "inside"));
  EXPECT_FALSE(temporary_files_left());
  EXPECT_EQ(settings_snapshot(app), before);
}

TEST_F(SettingsFile, SaveWithoutConfigFolder) {
  // The app's config folder error is returned as it stands, and the live record keeps mic true.
  shell::MemoryApp app(std::unexpected(std::string("no home")));
  app.manage<SettingsState>(default_settings());
  Settings next = default_settings();
  next.mic = false;
  auto saved = save_settings(app, next);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "cannot resolve config dir");
  EXPECT_TRUE(settings_snapshot(app).mic);
}

TEST_F(SettingsFile, SnapshotIsACopy) {
  shell::MemoryApp& app = started_app();
  Settings copy = settings_snapshot(app);
  // Changing the snapshot leaves the live record alone, and starting the app wrote no file.
  copy.hotkey = "changed";
  EXPECT_NE(settings_snapshot(app).hotkey, "changed");
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(SettingsFile, RefusedChangeSavesNothing) {
  shell::MemoryApp& app = started_app();
  const Settings before = settings_snapshot(app);
  // The change mutates its copy before refusing, yet that mutation is discarded. The error is
  // passed through, the live record is unchanged and no file is written.
  auto result = modify_settings(app, [](Settings& s) -> std::expected<void, std::string> {
    s.mic = false;
    return std::unexpected(std::string("no"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no");
  EXPECT_EQ(settings_snapshot(app), before);
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(SettingsFile, OverlappingChangesAllSurvive) {
  shell::MemoryApp& app = started_app();
  constexpr int kRounds = 100;
  // Two threads each make 100 changes to different fields. Both totals only come out right if
  // every change is applied to the latest record, not to one read before the other thread's save.
  auto change_many = [&](auto change) {
    for (int i = 0; i < kRounds; ++i) {
      auto result = modify_settings(app, [&](Settings& s) -> std::expected<void, std::string> {
        change(s);
        return {};
      });
      ASSERT_TRUE(result.has_value()) << result.error();
    }
  };
  std::thread checks([&] { change_many([](Settings& s) { ++s.update_checked_at; }); });
  std::thread strokes([&] { change_many([](Settings& s) { ++s.annotation_stroke; }); });
  checks.join();
  strokes.join();

  const Settings live = settings_snapshot(app);
  EXPECT_EQ(live.update_checked_at, static_cast<std::uint64_t>(kRounds));
  // The stroke starts at the default 3 and ends at 103, above the range normalisation clamps to,
  // so modify_settings stores it as changed.
  EXPECT_EQ(live.annotation_stroke, 3 + kRounds);
  // The file holds the final record, so the last write was of the latest state.
  EXPECT_EQ(parse_settings_json(test::read_file(settings_path())), live);
}

TEST(WriteFileAtomically, WritersOfOneTargetTakeTurns) {
  test::TempFolder temp;
  const fs::path target = temp.path() / "shares.json";
  // Two threads write 50 times each to one target with equal-sized contents. The target must end
  // up holding one writer's whole content, never a mix. Only the target may remain in the folder,
  // with no temporary.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  auto write_many = [&](const std::string& bytes) {
    for (int i = 0; i < 50; ++i) {
      auto written = write_file_atomically(target, bytes);
      ASSERT_TRUE(written.has_value()) << written.error();
    }
  };
  std::thread first(write_many, std::cref(a));
  std::thread second(write_many, std::cref(b));
  first.join();
  second.join();
  const std::string text = test::read_file(target);
  EXPECT_TRUE(text == a || text == b);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, PathWithoutFolder) {
  // A bare file name has no parent folder and is refused with its own message.
  EXPECT_EQ(write_file_atomically("settings.json", "{}").error(), "settings path has no directory");
}

TEST(WriteFileAtomically, FolderThatCannotBeCreated) {
  test::TempFolder temp;
  { std::ofstream blocker(temp.path() / "file"); }
  auto written = write_file_atomically(temp.path() / "file" / "sub" / "settings.json", "{}");
  ASSERT_FALSE(written.has_value());
  // The message names the file and the folder that could not be had.
  const fs::path target = temp.path() / "file" / "sub" / "settings.json";
  // The outer message names the file and the inner one the folder, followed by the OS text for
  // ENOTDIR, since a path component is a regular file.
  EXPECT_EQ(written.error(), "cannot write " + target.string() + ": cannot create " +
                                 target.parent_path().string() + ": " +
                                 util::os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace brimlow::settings
