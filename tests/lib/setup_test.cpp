// The setup step: a first start, and the version facts that a settings file brings along.

#include "lib/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "desktop/tray_state.hpp"
#include "lib_fixture.hpp"
#include "update/update_hooks.hpp"

namespace brimlow::test {
namespace {

// Adds one check to every test built on LibTest here: by teardown the fixture's app must again be
// the only owner of its shared pointer, so any thread started by setup_app that copied it must
// have finished within 30 seconds.
class SetupTest : public LibTest {
 protected:
  ~SetupTest() override {
    // The warm-up thread holds the app until it is done; its lines must not reach the next test.
    EXPECT_TRUE(wait_until([&] { return app.use_count() == 1; }, {}, std::chrono::seconds(30)))
        << "the warm-up thread still holds the app (" << app.use_count() << " owners)";
  }
};

// With no settings file yet, setup_app saves one, records the running version 1.2.1 as
// last_version, marks no update and opens no update window, while the welcome window is created
// hidden, centred, not closable, not resizable and 440 by 430.
TEST_F(SetupTest, FirstStartWithoutSettingsFile) {
  // Only the program path is passed, with no further start-up arguments.
  ASSERT_TRUE(lib::setup_app(*app, {"/usr/bin/brimlow"}));

  auto stored = stored_settings();
  // This is an ASSERT because the lines below dereference the result.
  ASSERT_TRUE(stored) << "the first start saves the settings";
  EXPECT_EQ(stored->last_version, "1.2.1");
  EXPECT_FALSE(stored->save_dir.empty());  // normalised: the default save folder
  EXPECT_FALSE(app->state<update::UpdateState>().just_updated);
  EXPECT_FALSE(app->has_window("update"));

  auto welcome = app->window_record("welcome");
  ASSERT_TRUE(welcome);
  EXPECT_FALSE(welcome->visible);
  EXPECT_EQ(welcome->title, "Welcome to Brimlow");
  EXPECT_TRUE(welcome->config.centered);
  EXPECT_FALSE(welcome->config.closable);
  EXPECT_FALSE(welcome->config.resizable);
  EXPECT_DOUBLE_EQ(welcome->size.width, 440);
  EXPECT_DOUBLE_EQ(welcome->size.height, 430);

  ASSERT_NE(tray, nullptr);
  // Nine entries are the idle menu with no update entry; with a newer stored version the same menu
  // has eleven.
  EXPECT_EQ(tray->menu().size(), 9u);
  // The hotkey and autostart come from the default settings, since none were stored.
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"CmdOrCtrl+Shift+A"});
  EXPECT_TRUE(autostart->enabled);
}

// Problems that setup_app only writes to stderr still let it return success, but a tray icon that
// cannot be made turns its result into that error text.
TEST_F(SetupTest, ReportedFailuresDoNotStopTheStartButTheTrayDoes) {
  settings::Settings stored;
  stored.welcome_shown = true;
  // A hotkey the shortcut service is expected to refuse, so its "[hotkey]" line can be looked for.
  stored.hotkey = "Nonsense+Key";
  stored.last_version = "1.2.1";
  write_settings_file(stored);
  // fail_with makes the fake autostart service fail with this text, which must appear verbatim
  // after "[autostart] ".
  autostart->fail_with = "read-only folder";

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(lib::setup_app(*app, {"/usr/bin/brimlow"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[hotkey] cannot register \"Nonsense+Key\": "), std::string::npos) << err;
  EXPECT_NE(err.find("[autostart] read-only folder\n"), std::string::npos) << err;
  // welcome_shown is true in the stored file, so no welcome window is made.
  EXPECT_FALSE(app->has_window("welcome"));

  // A second app whose only managed state is a Services holding a tray factory that always fails.
  auto other = std::make_shared<shell::MemoryApp>(config_dir());
  platform::Services services;
  services.make_tray_icon = [](platform::TrayIconOptions)
      -> std::expected<std::unique_ptr<platform::TrayIcon>, std::string> {
    return std::unexpected(std::string("no tray"));
  };
  other->manage<platform::Services>(std::move(services));
  // The factory's error text comes back unchanged as setup_app's result.
  EXPECT_EQ(lib::setup_app(*other, {}), std::unexpected(std::string("no tray")));
}

TEST_F(SetupTest, VersionFactsOfTheStoredSettings) {
  // One row of the table: the two stored fields, the update mark expected afterwards, and whether
  // the call sets just_updated and writes the file.
  struct Case {
    const char* update_available;
    const char* last_version;
    const char* kept_update;  // updateAvailable afterwards
    bool just_updated;
    bool saved;
  };
  // Tracing the rows: a last_version that differs from the running 1.2.1 as text (even
  // "1.2.1+build") sets just_updated and is rewritten, so the file is saved; an update_available
  // that is not newer than 1.2.1, or not a version, is cleared and saved; "1.3.0" with "1.2.1"
  // changes nothing, so nothing is written; an empty last_version is recorded without an update
  // mark.
  const std::vector<Case> cases{
      {"", "1.2.1", "", false, false},
      {"", "", "", false, true},            // first start: recorded, no update mark
      {"", "1.1.0", "", true, true},        // older
      {"", "1.3.0", "", true, true},        // newer
      {"", "1.2.1+build", "", true, true},  // compared as text
      {"1.2.1", "1.2.1", "", false, true},  // the running version
      {"1.0.0", "1.2.1", "", false, true},  // older
      {"junk", "1.2.1", "", false, true},   // no version
      {"1.2.1-rc.1", "1.2.1", "", false, true},
      {"1.3.0", "1.2.1", "1.3.0", false, false},
      {"1.2.2", "", "1.2.2", false, true},
  };
  // Each row gets its own app, so no state carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update_available) + " / " + c.last_version);
    auto fresh = std::make_shared<shell::MemoryApp>(config_dir());
    fresh->manage<record::RecordState>();
    fresh->manage<update::UpdateState>();
    settings::Settings stored;
    stored.update_available = c.update_available;
    stored.last_version = c.last_version;
    fresh->manage<settings::SettingsState>(std::move(stored));
    lib::register_update_hooks(*fresh);
    // The file is removed first, so its existence afterwards shows whether this row wrote it.
    std::filesystem::remove(settings_file());

    // kWrite lets the call save when a fact changed; the saved column checks that it wrote only
    // then.
    lib::settle_version_facts(*fresh, lib::StartupSave::kWrite);

    const auto live = settings::settings_snapshot(*fresh);
    EXPECT_EQ(live.update_available, c.kept_update);
    EXPECT_EQ(live.last_version, "1.2.1");
    EXPECT_EQ(fresh->state<update::UpdateState>().just_updated.load(), c.just_updated);
    EXPECT_EQ(std::filesystem::exists(settings_file()), c.saved);
    // The update notice opens after an update, hidden until its page is ready.
    EXPECT_EQ(fresh->has_window("update"), c.just_updated);
  }
}

// The update entry and a separator go above the nine idle entries, which gives eleven, and the
// tooltip names the stored version.
TEST_F(SetupTest, ANewerStoredVersionPutsTheEntryAtTheTopOfTheTray) {
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.update_available = "2.0.0";
  stored.last_version = "1.2.1";
  write_settings_file(stored);
  ASSERT_TRUE(lib::setup_app(*app, {"/usr/bin/brimlow", "--minimized"}));
  ASSERT_EQ(tray->menu().size(), 11u);
  EXPECT_EQ(tray->menu()[0].text, "Update to Brimlow 2.0.0\u2026");
  EXPECT_EQ(tray->menu()[1].kind, platform::TrayEntryKind::kSeparator);
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 version 2.0.0 available");
}

// Before an update restarts the program, a running recording is finished as Stop, as Quit does,
// so that its file is complete and kept.
TEST_F(SetupTest, RestartForAnUpdateFinishesARunningRecordingFirst) {
  // A running recording is put straight into RecordState rather than started through setup_app.
  use_settings();
  lib::register_update_hooks(*app);
  // A fake recorder whose stop counts its calls and writes a few bytes at the recording's path, so
  // the test can see that stop ran once and left the file there.
  struct CountingRecorder final : record::Recorder {
    std::filesystem::path path;
    int* stops;
    std::optional<std::string> stop() override {
      ++*stops;
      std::ofstream(path, std::ios::binary) << "video";
      return std::nullopt;
    }
  };
  int stops = 0;
  const auto video = config_dir() / "Brimlow_recording.mp4";
  std::filesystem::create_directories(config_dir());
  auto recorder = std::make_unique<CountingRecorder>();
  recorder->path = video;
  recorder->stops = &stops;
  {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    // The active recording owns the recorder; the raw counter pointer stays valid because stops
    // outlives the app's use of it in this test.
    state.active = record::ActiveRecording{std::move(recorder), video};
  }
  // The hook that runs before an update restart stops the recording, which also leaves RecordState
  // with no recording.
  app->state<update::UpdateHooks>().before_exit(*app);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_TRUE(std::filesystem::exists(video));
  // The second call finds no active recording, so the count stays at one.
  app->state<update::UpdateHooks>().before_exit(*app);  // may run more than once
  EXPECT_EQ(stops, 1);
}

// A settings file the start-up cannot take is never lost: a rejected text is kept beside it
// before the start-up save replaces it, and something that cannot be read is not replaced at
// all until the user changes a setting.
struct UnacceptedFile {
  // The case name shown in test output and used as the test's own name.
  const char* name;
  // Puts something in the settings file's place; the bytes a rejected copy must hold.
  std::function<std::string(const std::filesystem::path&)> make;
  // True for a regular file whose text is read and rejected; false for a path that cannot be read
  // as a file at all.
  bool readable;
  const char* said;  // the reason within the "[settings] " line
  // gtest calls PrintTo when it prints a parameter, so failure output shows the case name rather
  // than the function object.
  friend void PrintTo(const UnacceptedFile& file, std::ostream* out) { *out << file.name; }
};

// Inherits SetupTest so each case also ends with its check that no setup thread still holds the
// app.
class UnacceptedSettingsTest : public SetupTest,
                               public ::testing::WithParamInterface<UnacceptedFile> {};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the text it wrote, so each make lambda can write the file and hand back the expected
// bytes in one expression.
std::string write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return text;
}

// An accepted file text whose file_prefix is "Mine", so a file that was not taken shows up as the
// default "Brimlow" prefix.
std::string valid_text() {
  settings::Settings stored;
  stored.file_prefix = "Mine";
  stored.welcome_shown = true;
  return settings::settings_to_file_text(stored);
}

TEST_P(UnacceptedSettingsTest, IsKeptOrLeftAloneAndSaid) {
  const UnacceptedFile& file = GetParam();
  std::filesystem::create_directories(config_dir());
  // Ten copies kept by earlier starts: a new copy replaces none of them, and the newest ten stay.
  auto copy = [&](int n) { return config_dir() / ("settings.json.rejected." + std::to_string(n)); };
  for (int n = 1; n <= 10; ++n) write_text(copy(n), "older " + std::to_string(n));
  // With copies 1 to 10 present, a new copy gets number 11.
  const auto rejected = copy(11);
  // Whatever make puts there decides the case; for the unreadable cases it writes nothing and
  // returns an empty string.
  const std::string bytes = file.make(settings_file());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(lib::setup_app(*app, {"/usr/bin/brimlow"}));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string path = settings_file().string();
  EXPECT_NE(err.find(file.said), std::string::npos) << err;
  // In both branches the app runs on defaults with the running version filled in.
  EXPECT_EQ(settings::settings_snapshot(*app).last_version, "1.2.1");
  EXPECT_EQ(settings::settings_snapshot(*app).file_prefix, "Brimlow");
  if (file.readable) {
    EXPECT_NE(err.find("[settings] " + path + " is not acceptable ("), std::string::npos) << err;
    EXPECT_NE(err.find("the file is kept as " + rejected.string() + "\n"), std::string::npos)
        << err;
    EXPECT_EQ(read_text(rejected), bytes);
    // The copy must be readable and writable by its owner only, as checked by the permission bits.
    struct stat info {};
    ASSERT_EQ(::stat(rejected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Adding number 11 drops number 1, so copies 2 to 11 remain: ten in all, the others untouched.
    EXPECT_FALSE(std::filesystem::exists(copy(1)));
    for (int n = 2; n <= 10; ++n) EXPECT_EQ(read_text(copy(n)), "older " + std::to_string(n));
    // The start-up save went ahead with the defaults.
    ASSERT_TRUE(stored_settings());
    EXPECT_EQ(stored_settings()->last_version, "1.2.1");
  } else {
    EXPECT_NE(err.find("[settings] cannot read " + path + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("until a setting is changed\n"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(rejected));
    for (int n = 1; n <= 10; ++n) EXPECT_EQ(read_text(copy(n)), "older " + std::to_string(n));
    EXPECT_FALSE(std::filesystem::is_regular_file(settings_file()));
    // A folder at the path stays there even after a setting changes, so this case ends here.
    if (std::filesystem::is_directory(settings_file())) return;  // nothing can replace that
    // A change the user makes is what replaces it.
    ASSERT_TRUE(settings::modify_settings(*app, [](settings::Settings& s) {
      s.mic = false;
      return std::expected<void, std::string>();
    }));
    ASSERT_TRUE(stored_settings());
    EXPECT_FALSE(stored_settings()->mic);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnacceptedSettingsTest,
    ::testing::Values(UnacceptedFile{"truncated",
                                     [](const auto& p) {
                                       const std::string text = valid_text();
                                       // Half of an otherwise valid text, which cannot be parsed.
                                       return write_text(p, text.substr(0, text.size() / 2));
                                     },
                                     true, "(parse error"},
                      UnacceptedFile{"byte_order_mark",
                                     [](const auto& p) {
                                       // The three bytes that the case name calls a byte-order
                                       // mark, put before a valid text.
                                       return write_text(p, "\xEF\xBB\xBF" + valid_text());
                                     },
                                     true, "(unexpected byte-order mark"},
                      UnacceptedFile{"wrong_type",
                                     [](const auto& p) {
                                       std::string text = valid_text();
                                       // Replaces the quoted "Mine", six characters with its
                                       // quotes, by the number 42, so filePrefix has the wrong
                                       // type.
                                       text.replace(text.find("\"Mine\""), 6, "42");
                                       return write_text(p, text);
                                     },
                                     true, "filePrefix"},
                      UnacceptedFile{"nested",
                                     [](const auto& p) {
                                       // A million opening brackets, far deeper than the 64 levels
                                       // the expected message names.
                                       return write_text(p, std::string(1'000'000, '['));
                                     },
                                     true, "(values nested more than 64 deep"},
                      UnacceptedFile{"fifo",
                                     [](const auto& p) {
                                       ::mkfifo(p.c_str(), 0600);
                                       // The pipe is created with owner-only permissions, and
                                       // nothing is written into it.
                                       return std::string();
                                     },
                                     false, ": it is a named pipe;"},
                      UnacceptedFile{"folder",
                                     [](const auto& p) {
                                       // A folder made at the settings file's own path.
                                       std::filesystem::create_directories(p);
                                       return std::string();
                                     },
                                     false, ": it is a folder;"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlow::test
