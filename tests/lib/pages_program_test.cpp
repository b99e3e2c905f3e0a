// The welcome and settings pages in the real program under a private X server, driven from the
// keyboard as a user would: the first start's welcome, a later start's settings window, a saved
// file name prefix, and a shortcut as the settings page records it starting a capture.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings_record.hpp"
#include "support/program_home.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

// Gives the window the keyboard focus and types the keys (xdotool key names) into it.
int keys_into(const std::string& window, const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", window, "key", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return run_command(argv);
}

class PagesProgramTest : public ::testing::Test, protected ProgramHome {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<std::optional<XServer>>(XServer::start("1280x1024x24"));
  }
  static void TearDownTestSuite() { x_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(x_ && *x_) << "Xvfb did not start";
    enter((*x_)->display);
    ::unsetenv("BRIMLOW_DEBUG");
  }

  nlohmann::json stored() const {
    return nlohmann::json::parse(read_text(settings_file()), nullptr, false);
  }

  static inline std::unique_ptr<std::optional<XServer>> x_;
};

TEST_F(PagesProgramTest, FirstStartWelcomesThenALaterStartOpensSettingsThatSaveACleanedPrefix) {
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // for the settings page's ready line
  auto program = start();
  ASSERT_TRUE(program);

  // The page shows its window only once it has run (welcome_ready).
  std::string welcome;
  ASSERT_TRUE(wait_until([&] { return !(welcome = visible_window("Welcome to Brimlow")).empty(); },
                         {}, 60s))
      << errors();
  ASSERT_EQ(keys_into(welcome, {"Return"}), 0);
  EXPECT_TRUE(wait_until([&] { return stored().value("welcomeShown", false); }, {}, 60s))
      << errors();
  EXPECT_TRUE(wait_until([&] { return visible_window("Welcome to Brimlow").empty(); }, {}, 60s));

  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(60s), 0);
  std::string settings;
  ASSERT_TRUE(
      wait_until([&] { return !(settings = visible_window("Brimlow Settings")).empty(); }, {}, 60s))
      << errors();
  // The page loads when the window is first asked for: the fields are there once it says so.
  ASSERT_TRUE(wait_until(
      [&] { return errors().find("[ui] settings page ready") != std::string::npos; }, {}, 60s))
      << errors();

  // From the top of the page: the three shortcut fields (a recording field hides its clear
  // button), the after-capture choice, the folder with its two buttons, then the prefix.
  std::vector<std::string> keys(8, "Tab");
  for (const char* key : {"ctrl+a", "m", "y", "colon", "s", "h", "o", "t", "question"}) {
    keys.emplace_back(key);
  }
  // On to Save settings: copy on save, the microphone switch and choice, ffmpeg, the upload
  // server, the install id, log-in start, command-line triggers, the two update switches,
  // Check now, Capture now, Record region.
  keys.insert(keys.end(), 14, "Tab");
  keys.emplace_back("Return");
  ASSERT_EQ(keys_into(settings, keys), 0);
  EXPECT_TRUE(wait_until([&] { return stored().value("filePrefix", "") == "myshot"; }, {}, 60s))
      << read_text(settings_file()) << errors();
}

// WebKitGTK reports the Super key's own press but leaves metaKey unset on the keys pressed while
// it is held: the field must still record Super.
TEST_F(PagesProgramTest, TheShortcutFieldRecordsSuperHeldInTheRealWindow) {
  settings::Settings chosen;
  chosen.welcome_shown = true;
  chosen.autostart = false;
  chosen.check_updates = false;
  std::filesystem::create_directories(config_dir());
  std::ofstream(settings_file()) << settings::settings_to_file_text(chosen);

  ::setenv("BRIMLOW_DEBUG", "1", 1);  // for the page's ready line
  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return stored().value("lastVersion", "") == "1.2.1"; }, {}, 30s))
      << errors();
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(20s), 0);
  std::string settings;
  ASSERT_TRUE(
      wait_until([&] { return !(settings = visible_window("Brimlow Settings")).empty(); }, {}, 10s))
      << errors();

  // Into the first shortcut field, Super+F8, then on past the field's clear button to Save
  // settings as in the test above.
  ASSERT_TRUE(wait_until(
      [&] { return errors().find("[ui] settings page ready") != std::string::npos; }, {}, 20s))
      << errors();
  std::vector<std::string> keys{"Tab", "super+F8"};
  keys.insert(keys.end(), 21, "Tab");
  keys.emplace_back("Return");
  ASSERT_EQ(keys_into(settings, keys), 0);
  EXPECT_TRUE(wait_until([&] { return stored().value("hotkey", "") == "Super+F8"; }, {}, 10s))
      << read_text(settings_file()) << errors();
}

TEST_F(PagesProgramTest, ShortcutAsTheFieldRecordsItStartsACapture) {
  // "Super+Alt+ArrowRight" is what the field makes of Win+Alt+Right; with "save" each capture
  // leaves a PNG file in the save folder.
  const auto shots = root() / "shots";
  settings::Settings chosen;
  chosen.welcome_shown = true;
  chosen.autostart = false;
  chosen.check_updates = false;
  chosen.fullscreen_hotkey = "Super+Alt+ArrowRight";
  chosen.after_capture = settings::AfterCapture::kSave;
  chosen.copy_on_save = false;
  chosen.save_dir = shots.string();
  std::filesystem::create_directories(config_dir());
  std::ofstream(settings_file()) << settings::settings_to_file_text(chosen);

  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return stored().value("lastVersion", "") == "1.2.1"; }, {}, 60s))
      << errors();
  auto captures = [&] {
    std::error_code ignored;
    auto files = std::filesystem::directory_iterator(shots, ignored);
    return std::count_if(begin(files), end(files),
                         [](const auto& entry) { return entry.path().extension() == ".png"; });
  };
  ASSERT_EQ(run_command({"xdotool", "key", "super+alt+Right"}), 0);
  EXPECT_TRUE(wait_until([&] { return captures() == 1; }, {}, 60s)) << errors();
}

}  // namespace
}  // namespace brimlow::test
