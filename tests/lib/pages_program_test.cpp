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

#include "settings/record.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = BRIMLOW_PROGRAM;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string command_output(const std::string& command) {
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
  }
  return text;
}

// The id of the mapped window with exactly this title, or empty.
std::string visible_window(const std::string& title) {
  std::string id = command_output("xdotool search --onlyvisible --name '^" + title + "$'");
  if (auto end = id.find('\n'); end != std::string::npos) id.resize(end);
  return id;
}

// Gives the window the keyboard focus and types the keys (xdotool key names) into it.
int keys_into(const std::string& window, const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", window, "key", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return run_command(argv);
}

class PagesProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<std::optional<XServer>>(XServer::start("1280x1024x24"));
  }
  static void TearDownTestSuite() { x_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(x_ && *x_) << "Xvfb did not start";
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", (*x_)->display.c_str(), 1);
    ::setenv("HOME", root_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_.path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("BRIMLOW_DEBUG");
  }

  std::filesystem::path config_dir() const { return root_.path() / "config" / "com.brimlow"; }
  std::filesystem::path runtime_dir() const { return root_.path() / "runtime"; }
  std::filesystem::path settings_file() const { return config_dir() / "settings.json"; }
  std::filesystem::path error_file() const { return root_.path() / "stderr.txt"; }

  nlohmann::json stored() const {
    return nlohmann::json::parse(read_text(settings_file()), nullptr, false);
  }

  std::optional<ChildProcess> start(std::vector<std::string> args = {}) {
    const int fd = ::open(error_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    args.insert(args.begin(), kProgram);
    auto child = ChildProcess::spawn(args, -1, fd);
    ::close(fd);
    return child;
  }

  std::string errors() const { return read_text(error_file()); }

  static inline std::unique_ptr<std::optional<XServer>> x_;
  TempDir root_;
};

TEST_F(PagesProgramTest, FirstStartWelcomesThenALaterStartOpensSettingsThatSaveACleanedPrefix) {
  auto program = start();
  ASSERT_TRUE(program);

  // The page shows its window only once it has run (welcome_ready).
  std::string welcome;
  ASSERT_TRUE(wait_until([&] { return !(welcome = visible_window("Welcome to Brimlow")).empty(); },
                         {}, 30s))
      << errors();
  ASSERT_EQ(keys_into(welcome, {"Return"}), 0);
  EXPECT_TRUE(wait_until([&] { return stored().value("welcomeShown", false); }, {}, 10s))
      << errors();
  EXPECT_TRUE(wait_until([&] { return visible_window("Welcome to Brimlow").empty(); }, {}, 10s));

  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(20s), 0);
  std::string settings;
  ASSERT_TRUE(
      wait_until([&] { return !(settings = visible_window("Brimlow Settings")).empty(); }, {}, 10s))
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
  EXPECT_TRUE(wait_until([&] { return stored().value("filePrefix", "") == "myshot"; }, {}, 10s))
      << read_text(settings_file()) << errors();
}

TEST_F(PagesProgramTest, ShortcutAsTheFieldRecordsItStartsACapture) {
  // "Super+Alt+ArrowRight" is what the field makes of Win+Alt+Right; with "save" each capture
  // leaves a PNG file in the save folder.
  const auto shots = root_.path() / "shots";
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
  ASSERT_TRUE(wait_until([&] { return stored().value("lastVersion", "") == "1.2.1"; }, {}, 30s))
      << errors();
  auto captures = [&] {
    std::error_code ignored;
    auto files = std::filesystem::directory_iterator(shots, ignored);
    return std::count_if(begin(files), end(files),
                         [](const auto& entry) { return entry.path().extension() == ".png"; });
  };
  ASSERT_EQ(run_command({"xdotool", "key", "super+alt+Right"}), 0);
  EXPECT_TRUE(wait_until([&] { return captures() == 1; }, {}, 15s)) << errors();
}

}  // namespace
}  // namespace brimlow::test
