// The program itself under a private X server, with its own configuration and runtime folders:
// the first start's settings, the hand-over of a later start, a held hotkey and the tray menu
// as a desktop panel reads and clicks it over D-Bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/png/png.hpp"
#include "settings/settings_record.hpp"
#include "support/fake_tray_host.hpp"
#include "support/program_home.hpp"
#include "util/end_signals.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test, protected ProgramHome {
 protected:
  static void SetUpTestSuite() {
    x_ = std::make_unique<std::optional<XServer>>(XServer::start("1920x1080x24"));
  }
  static void TearDownTestSuite() { x_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(x_ && *x_) << "Xvfb did not start";
    std::filesystem::create_directories(config_dir());
    enter((*x_)->display);
    ::unsetenv("BRIMLOW_DEBUG");
  }

  void write_settings(const settings::Settings& stored) {
    std::ofstream(settings_file()) << settings::settings_to_file_text(stored);
  }

  // The setup step has saved the settings with the running version.
  bool wait_for_setup() {
    return wait_until(
        [&] {
          return read_text(settings_file()).find("\"lastVersion\": \"1.2.1\"") != std::string::npos;
        },
        {}, 60s);
  }

  static inline std::unique_ptr<std::optional<XServer>> x_;
};

TEST_F(ProgramTest, FirstStartSavesNormalisedSettingsAndALaterStartHandsItsFlagsOver) {
  settings::Settings stored;
  stored.file_prefix = "   ";           // normalised back to the product name
  stored.annotation_color = "#ABCDEF";  // normalised to lower case
  stored.last_version = "";
  std::filesystem::create_directories(config_dir());
  write_settings(stored);

  auto first = start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_for_setup()) << errors();
  const auto saved = nlohmann::json::parse(read_text(settings_file()));
  EXPECT_EQ(saved["lastVersion"], "1.2.1");
  EXPECT_EQ(saved["filePrefix"], "Brimlow");
  EXPECT_EQ(saved["annotationColor"], "#abcdef");
  // Filled in: "Screenshots" in the Pictures folder, or in the home without one.
  EXPECT_EQ(saved["saveDir"], (root() / "Screenshots").string());
  EXPECT_EQ(saved.size(), 23u);

  auto second = start({"--capture"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(60s), 0);
  const std::string refusal =
      "[cli] --capture ignored: enable \"Allow command-line triggers\" in Settings\n";
  EXPECT_TRUE(wait_until([&] { return errors().find(refusal) != std::string::npos; }, {}, 60s))
      << errors();
  // The refusal brought the settings window up.
  EXPECT_TRUE(wait_until([] { return !visible_window("Brimlow Settings").empty(); }, {}, 60s));
}

TEST_F(ProgramTest, HeldHotkeyStartsOneCapture) {
  // The full-screen hotkey with "save": each capture it starts leaves a PNG file in the save
  // folder (until the capture area is in place, a line on standard error instead).
  const auto shots = root() / "shots";
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.last_version = "";
  stored.fullscreen_hotkey = "CmdOrCtrl+Shift+F";
  stored.after_capture = settings::AfterCapture::kSave;
  stored.copy_on_save = false;
  stored.save_dir = shots.string();
  std::filesystem::create_directories(config_dir());
  write_settings(stored);
  auto captures = [&] {
    std::size_t files = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(shots, ignored)) {
      files += entry.path().extension() == ".png";
    }
    return files;
  };
  // The screen's colour tells the captures apart: grey while the key is held, red for the press
  // after it. A file is whole once it has its name.
  auto red_capture_saved = [&] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(shots, ignored)) {
      if (entry.path().extension() != ".png") continue;
      const std::string bytes = read_text(entry.path());
      auto png = platform::decode_png(std::span(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (png && png->rgba.size() >= 4 && png->rgba[0] == 0xff && png->rgba[1] == 0 &&
          png->rgba[2] == 0) {
        return true;
      }
    }
    return false;
  };

  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_setup()) << errors();

  // Held: the first capture is saved while the key is down, and then the key is pressed again
  // without a release between, which is what the server's auto-repeat sends. The program acts
  // once. (A repeat while the first capture still runs would be ignored whatever the program
  // does with repeats, so the repeat waits for that capture.)
  ASSERT_EQ(run_command({"xsetroot", "-solid", "#808080"}), 0);
  ASSERT_EQ(run_command({"xdotool", "keydown", "ctrl+shift+f"}), 0);
  EXPECT_TRUE(wait_until([&] { return captures() >= 1; }, {}, 60s)) << errors();
  ASSERT_EQ(run_command({"xdotool", "keydown", "ctrl+shift+f"}), 0);
  ASSERT_EQ(run_command({"xdotool", "keyup", "ctrl+shift+f"}), 0);

  // Released, the next press acts again. The program takes key events in order, so an action
  // of a repeat would have saved its file before this press's red one.
  ASSERT_EQ(run_command({"xsetroot", "-solid", "#ff0000"}), 0);
  ASSERT_EQ(run_command({"xdotool", "key", "ctrl+shift+f"}), 0);
  EXPECT_TRUE(wait_until(red_capture_saved, {}, 60s)) << errors();
  EXPECT_EQ(captures(), 2u) << errors();
}

TEST_F(ProgramTest, TrayMenuIsListedAndClickedOverDBusAndQuitEndsWithZero) {
  auto bus = SessionBus::start();
  ASSERT_TRUE(bus);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
  FakeTrayHost host(bus->address);
  ASSERT_TRUE(host.ready());

  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.last_version = "1.2.1";
  std::filesystem::create_directories(config_dir());
  write_settings(stored);

  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return !host.items().empty(); }, {}, 60s)) << errors();
  const std::string item = host.items().front();

  auto props = host.properties(item);
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["Title"], "'Brimlow'");

  std::optional<std::vector<HostMenuEntry>> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = host.menu(item)) && menu->size() == 9; }, {}, 60s));
  std::vector<std::string> labels;
  for (const HostMenuEntry& entry : *menu) {
    labels.push_back(entry.separator ? "-" : entry.label);
    EXPECT_TRUE(entry.enabled && entry.visible) << entry.label;
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Capture Region", "Capture Full Screen", "-", "Record Region",
                                      "Record Full Screen", "-", "Settings\u2026", "-", "Quit"}));

  auto id_of = [&](std::string_view label) {
    for (const HostMenuEntry& entry : *menu) {
      if (entry.label == label) return entry.dbus_id;
    }
    return -1;
  };
  ASSERT_TRUE(host.click(item, id_of("Settings\u2026")));
  EXPECT_TRUE(wait_until([] { return !visible_window("Brimlow Settings").empty(); }, {}, 60s));

  // The program may be gone before its answer to the click goes out; only its end tells.
  (void)host.click(item, id_of("Quit"));
  EXPECT_EQ(program->wait(60s), 0) << errors();
}

// Opens a connection to the running instance and sends `bytes`, never the rest of a message.
int stalled_connection(const std::filesystem::path& socket_path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ProgramTest, AStartThatCannotHandOverEndsWithAReasonAndRequestsRunOnce) {
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.last_version = "";
  write_settings(stored);
  auto first = start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_for_setup()) << errors();

  // Later starts that stall hold up no other.
  const auto socket_path = runtime_dir() / "com.brimlow" / "instance.sock";
  std::vector<int> stalled;
  for (const char* bytes : {"", "BR", "BRLW"}) {
    stalled.push_back(stalled_connection(socket_path, bytes));
    ASSERT_GE(stalled.back(), 0);
  }
  auto second = start({"--capture"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(60s), 0) << errors();
  const std::string refusal = "[cli] --capture ignored:";
  EXPECT_TRUE(wait_until([&] { return count_of(errors(), refusal) == 1; }, {}, 60s)) << errors();
  for (int fd : stalled) ::close(fd);

  // Too many arguments to hand over: the start says so and ends, and runs nothing itself.
  std::vector<std::string> many(300, "--capture");
  auto third = start(many);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait(60s), 1) << errors();
  EXPECT_NE(errors().find("[brimlow] cannot start: too many arguments to hand over to the "
                          "running instance\n"),
            std::string::npos)
      << errors();
  EXPECT_EQ(count_of(errors(), refusal), 1u) << errors();
  EXPECT_TRUE(first->running());
}

// Whether a start has connected to `socket_path` and waits in its listener's backlog: the
// kernel lists the waiting end under the listener's path, not yet connected.
bool start_waits_at(const std::filesystem::path& socket_path) {
  std::istringstream table(read_text("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    if (fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path &&
        path == socket_path.string() && state != "01") {
      return true;
    }
  }
  return false;
}

// A killed program (a crash, an out-of-memory kill) keeps its socket accepting until its files
// close, and then closes it without an answer. A start in that moment starts the program, and its
// flag takes effect once; command-line triggers are off, so each "--capture" run leaves one
// refusal line. Every other round makes the moment certain: the start reaches the program while it
// is stopped, and the program is killed while the start waits for its answer.
TEST_F(ProgramTest, AStartAsTheProgramIsKilledStartsItAndActsOnItsFlagOnce) {
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.last_version = "";
  write_settings(stored);
  const auto own = runtime_dir() / "com.brimlow";
  // The tray icon is written by the running instance's setup, under its process id.
  auto runs = [&](const ChildProcess& program) {
    const std::string mark = "-" + std::to_string(program.pid()) + "-";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(own, ignored)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("tray-") && name.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  const std::string refusal = "[cli] --capture ignored:";
  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return runs(*program); }, {}, 60s)) << errors();

  std::size_t flags = 0;
  for (int round = 0; round < 8; ++round) {
    const bool while_stopped = round % 2 == 1;
    const bool with_flag = round / 2 % 2 == 1;
    SCOPED_TRACE(::testing::Message() << "round " << round << (with_flag ? ", --capture" : "")
                                      << (while_stopped ? ", started while stopped" : ""));
    const std::vector<std::string> args =
        with_flag ? std::vector<std::string>{"--capture"} : std::vector<std::string>{};
    std::optional<ChildProcess> next;
    if (while_stopped) {
      ASSERT_TRUE(program->signal(SIGSTOP));
      next = start(args);
      ASSERT_TRUE(next);
      ASSERT_TRUE(wait_until(
          [&] { return start_waits_at(own / "instance.sock") || !next->running(); }, {}, 60s));
      ASSERT_TRUE(program->signal(SIGKILL));
    } else {
      ASSERT_TRUE(program->signal(SIGKILL));
      next = start(args);
      ASSERT_TRUE(next);
    }
    program->stop();  // reaps it, and ends the web processes it leaves
    flags += with_flag ? 1 : 0;
    ASSERT_TRUE(wait_until([&] { return runs(*next) || !next->running(); }, {}, 60s)) << errors();
    ASSERT_TRUE(next->running()) << errors();
    EXPECT_TRUE(wait_until([&] { return count_of(errors(), refusal) == flags; }, {}, 60s))
        << errors();
    program = std::move(next);
  }
  // The last start is the running instance: a later one hands over to it, and no flag ran twice.
  auto later = start({"--capture"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->wait(60s), 0) << errors();
  EXPECT_TRUE(wait_until([&] { return count_of(errors(), refusal) == flags + 1; }, {}, 60s))
      << errors();
  EXPECT_TRUE(program->running());
}

TEST_F(ProgramTest, EndSignalEndsTheProgramAsQuitDoesAndLeftoversOfEarlierRunsGo) {
  // What killed runs leave behind, by a process that is gone (a child reaped just now).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const auto own = runtime_dir() / "com.brimlow";
  std::filesystem::create_directories(own);
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  const auto stale_icon = own / ("tray-main-" + std::to_string(gone) + "-3.png");
  const auto stale_temporary = config_dir() / ("settings.json." + std::to_string(gone) + ".tmp");
  const auto live_temporary = config_dir() / "settings.json.1.tmp";  // pid 1 is alive
  std::ofstream(stale_icon) << "png";
  std::ofstream(own / "instance.sock") << "not a socket";
  std::ofstream(stale_temporary) << "{";
  std::ofstream(live_temporary) << "{";
  settings::Settings stored;
  stored.welcome_shown = true;
  stored.autostart = false;
  stored.last_version = "";
  write_settings(stored);

  auto icons = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(own)) {
      if (entry.path().extension() == ".png") names.push_back(entry.path().filename());
    }
    return names;
  };
  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_setup()) << errors();
  EXPECT_FALSE(std::filesystem::exists(stale_icon));
  EXPECT_FALSE(std::filesystem::exists(stale_temporary));
  EXPECT_TRUE(std::filesystem::exists(live_temporary));
  EXPECT_TRUE(std::filesystem::is_socket(own / "instance.sock"));
  ASSERT_TRUE(wait_until([&] { return !icons().empty(); }, {}, 60s));

  for (int signal : util::kEndSignals) {
    SCOPED_TRACE(signal);
    if (signal != util::kEndSignals.front()) {
      program = start();
      ASSERT_TRUE(program);
      ASSERT_TRUE(wait_until([&] { return !icons().empty(); }, {}, 60s)) << errors();
    }
    ASSERT_TRUE(program->signal(signal));
    EXPECT_EQ(program->wait(60s), 0) << errors();
    EXPECT_EQ(icons(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(own / "instance.sock"));
  }
}

}  // namespace
}  // namespace brimlow::test
