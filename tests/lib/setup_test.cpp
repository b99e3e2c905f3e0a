// The setup step: a first start, and the version facts that a settings file brings along.

#include "lib/setup.hpp"

#include <chrono>
#include <thread>

#include "lib/tray.hpp"
#include "lib_fixture.hpp"

namespace brimlow::test {
namespace {

class SetupTest : public LibTest {
 protected:
  ~SetupTest() override {
    // The warm-up thread holds the app for 300 ms; its lines must not reach the next test.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
};

TEST_F(SetupTest, FirstStartWithoutSettingsFile) {
  ASSERT_TRUE(lib::setup_app(*app, {"/usr/bin/brimlow"}));

  auto stored = stored_settings();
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
  EXPECT_EQ(tray->menu().size(), 9u);
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"CmdOrCtrl+Shift+A"});
  EXPECT_TRUE(autostart->enabled);
}

TEST_F(SetupTest, ReportedFailuresDoNotStopTheStartButTheTrayDoes) {
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.hotkey = "Nonsense+Key";
  stored.last_version = "1.2.1";
  write_settings_file(stored);
  autostart->fail_with = "read-only folder";

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(lib::setup_app(*app, {"/usr/bin/brimlow"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[hotkey] cannot register \"Nonsense+Key\": "), std::string::npos) << err;
  EXPECT_NE(err.find("[autostart] read-only folder\n"), std::string::npos) << err;
  EXPECT_FALSE(app->has_window("welcome"));

  auto other = std::make_shared<shell::MemoryApp>(config_dir());
  lib::Services services;
  services.make_tray_icon = [](platform::TrayIconOptions)
      -> std::expected<std::unique_ptr<platform::TrayIcon>, std::string> {
    return std::unexpected(std::string("no tray"));
  };
  other->manage<lib::Services>(std::move(services));
  EXPECT_EQ(lib::setup_app(*other, {}), std::unexpected(std::string("no tray")));
}

TEST_F(SetupTest, VersionFactsOfTheStoredSettings) {
  struct Case {
    const char* update_available;
    const char* last_version;
    const char* kept_update;  // updateAvailable afterwards
    bool just_updated;
    bool saved;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update_available) + " / " + c.last_version);
    auto fresh = std::make_shared<shell::MemoryApp>(config_dir());
    fresh->manage<record::RecordState>();
    fresh->manage<update::UpdateState>();
    settings::Settings stored;
    stored.update_available = c.update_available;
    stored.last_version = c.last_version;
    fresh->manage<settings::SettingsState>(std::move(stored));
    std::filesystem::remove(settings_file());

    lib::settle_version_facts(*fresh);

    const auto live = settings::settings_snapshot(*fresh);
    EXPECT_EQ(live.update_available, c.kept_update);
    EXPECT_EQ(live.last_version, "1.2.1");
    EXPECT_EQ(fresh->state<update::UpdateState>().just_updated.load(), c.just_updated);
    EXPECT_EQ(std::filesystem::exists(settings_file()), c.saved);
    // The update notice opens after an update, hidden until its page is ready.
    EXPECT_EQ(fresh->has_window("update"), c.just_updated);
  }
}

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

}  // namespace
}  // namespace brimlow::test
