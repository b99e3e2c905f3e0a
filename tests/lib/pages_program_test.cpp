// The welcome and settings pages in the real program under a private X server, driven with the
// keyboard and the mouse as a user would: the first start's welcome, a later start's settings
// window, a saved file name prefix, unsaved edits that outlive the settings page's web process, a
// shortcut as the settings page records it starting a capture, and typing that reaches its field
// whole (long bursts, a stopped page, a click on a disabled button). Controls are found by their
// names, as the page tells where they are in its debug log, and scrolled to with the wheel.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings_record.hpp"
#include "support/program_home.hpp"

// Last: it brings in Xlib's macros.
#include "support/close_request.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

// Gives the window the keyboard focus and types the keys (xdotool key names) into it.
int keys_into(const std::string& window, const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", window, "key", "--delay", "30"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return run_command(argv);
}

// Settings that open no welcome page, start nothing at log-on and check for no update.
settings::Settings settings_for_tests() {
  settings::Settings chosen;
  chosen.welcome_shown = true;
  chosen.autostart = false;
  chosen.check_updates = false;
  return chosen;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Where a window's content is on the screen, and its size.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry window_geometry(const std::string& window) {
  std::istringstream lines(command_output("xdotool getwindowgeometry --shell " + window));
  Geometry geometry;
  for (std::string line; std::getline(lines, line);) {
    for (auto [key, value] :
         {std::pair{"X=", &geometry.x}, std::pair{"Y=", &geometry.y},
          std::pair{"WIDTH=", &geometry.width}, std::pair{"HEIGHT=", &geometry.height}}) {
      if (line.starts_with(key)) *value = std::stoi(line.substr(std::string_view(key).size()));
    }
  }
  return geometry;
}

// A control of the settings page as the page last told of it (debug log): where it is in the
// window (CSS pixels) and whether it is disabled.
struct Control {
  int x = 0, y = 0, width = 0, height = 0;
  bool disabled = false;
  bool operator==(const Control&) const = default;
};

std::optional<Control> control_in(const std::string& log, const std::string& name) {
  const std::string line =
      fmt::format("[ui] settings page: control {} at ", nlohmann::json(name).dump());
  const std::size_t at = log.rfind(line);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(log.substr(at + line.size(), log.find('\n', at) - at - line.size()));
  Control control;
  std::string flag;
  if (!(fields >> control.x >> control.y >> control.width >> control.height)) return std::nullopt;
  control.disabled = static_cast<bool>(fields >> flag) && flag == "disabled";
  return control;
}

// What the page said a text field held as the focus left it, the last time it did after `from`.
std::optional<std::string> field_left(const std::string& log, const std::string& name,
                                      std::size_t from = 0) {
  const std::string line =
      fmt::format("[ui] settings page: field {} left holding ", nlohmann::json(name).dump());
  const std::size_t at = log.rfind(line);
  if (at == std::string::npos || at < from) return std::nullopt;
  const std::size_t start = at + line.size();
  const auto value =
      nlohmann::json::parse(log.substr(start, log.find('\n', start) - start), nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The xdotool words that move the pointer to the middle of a control of `window` and click it.
std::vector<std::string> click_on(const std::string& window, const Control& control) {
  const Geometry frame = window_geometry(window);
  return {"mousemove", std::to_string(frame.x + control.x + control.width / 2),
          std::to_string(frame.y + control.y + control.height / 2), "click", "1"};
}

// Scrolls the settings page with the mouse wheel until it tells that each of these controls lies
// whole in the window and has come to rest there: they, as it told last, or empty when it never
// did. A turn of the wheel scrolls smoothly, and a busy page may tell of a place on the way; so
// the wheel turns back and on again once they show, and they must come to the same place.
std::vector<Control> scrolled_into_view(const std::string& window,
                                        const std::function<std::string()>& log,
                                        const std::vector<std::string>& names) {
  const Geometry frame = window_geometry(window);
  if (run_command({"xdotool", "mousemove", std::to_string(frame.x + frame.width / 2),
                   std::to_string(frame.y + frame.height / 2)}) != 0) {
    return {};
  }
  auto told = [&](const std::string& text) -> std::optional<std::vector<Control>> {
    std::vector<Control> controls;
    for (const auto& name : names) {
      const auto control = control_in(text, name);
      if (!control) return std::nullopt;
      controls.push_back(*control);
    }
    return controls;
  };
  auto reports_of = [&](const std::string& text) {
    std::vector<std::size_t> counts;
    for (const auto& name : names) {
      counts.push_back(count_of(text, fmt::format("control {} at ", nlohmann::json(name).dump())));
    }
    return counts;
  };
  // One turn of the wheel, down or up, then where the page next tells each control is.
  auto turn = [&](bool down) -> std::optional<std::vector<Control>> {
    const auto before = reports_of(log());
    if (run_command({"xdotool", "click", down ? "5" : "4"}) != 0) return std::nullopt;
    std::optional<std::vector<Control>> now;
    wait_until(
        [&] {
          const std::string text = log();
          const auto counts = reports_of(text);
          for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] <= before[i]) return false;
          }
          return (now = told(text)).has_value();
        },
        {}, 60s);
    return now;
  };

  std::optional<std::vector<Control>> shown;
  if (!wait_until([&] { return (shown = told(log())).has_value(); }, {}, 60s)) return {};
  bool turned = false;
  bool down = true;
  // Far more turns than the page is long.
  for (int turns = 0; turns < 200; ++turns) {
    const bool in_view = std::ranges::all_of(*shown, [&](const Control& control) {
      return control.y >= 0 && control.y + control.height <= frame.height;
    });
    if (in_view && !turned) return *shown;  // the page has not moved
    if (in_view) {
      if (!turn(!down)) return {};
      const auto again = turn(down);
      if (!again) return {};
      if (*again == *shown) return *shown;
      shown = again;
      continue;
    }
    down = std::ranges::any_of(
        *shown, [&](const Control& control) { return control.y + control.height > frame.height; });
    shown = turn(down);
    turned = true;
    if (!shown) return {};
  }
  return {};
}

// Runs xdotool commands one right after the other (`type` takes every word after it as text);
// the first that fails ends it, with its status.
int xdotool_all(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& words : commands) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (const int status = run_command(argv); status != 0) return status;
  }
  return 0;
}

// Scrolls to Save settings and clicks it: xdotool's status, or -1 when the page never showed it.
int click_save(const std::string& window, const std::function<std::string()>& log) {
  const auto shown = scrolled_into_view(window, log, {"Save settings"});
  if (shown.empty()) return -1;
  return xdotool_all({click_on(window, shown[0])});
}

std::vector<std::string> type_fast(const std::string& text) {
  return {"type", "--delay", "0", text};
}

constexpr const char* kPrefixField = "File name prefix";
constexpr const char* kCopyBox = "Also copy to clipboard when saving";

// Waits until the settings page has told where the prefix field and the copy box below it are,
// then gives its window the keyboard focus.
bool prefix_controls_in_focus(const std::string& window, const std::function<std::string()>& log,
                              std::optional<Control>& field, std::optional<Control>& box) {
  return wait_until(
             [&] {
               const std::string text = log();
               field = control_in(text, kPrefixField);
               box = control_in(text, kCopyBox);
               return field && box;
             },
             {}, 60s) &&
         run_command({"xdotool", "windowfocus", "--sync", window}) == 0;
}

// What the page said `name` held as the focus left it after `from`, waited for up to `limit`;
// empty when it never said.
std::string wait_for_field_left(const std::function<std::string()>& log, const char* name,
                                std::size_t from, std::chrono::milliseconds limit) {
  std::optional<std::string> held;
  wait_until([&] { return (held = field_left(log(), name, from)).has_value(); }, {}, limit);
  return held.value_or("");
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

  // Starts the program (into `program`) on these settings with its debug log on, and opens its
  // settings window with a later start: the window once its page is ready, or empty.
  std::string open_settings(const settings::Settings& chosen,
                            std::optional<ChildProcess>& program) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(settings_file()) << settings::settings_to_file_text(chosen);
    ::setenv("BRIMLOW_DEBUG", "1", 1);  // for the page's ready line
    program = start();
    if (!program ||
        !wait_until([&] { return stored().value("lastVersion", "") == "1.2.1"; }, {}, 60s)) {
      return {};
    }
    auto second = start();
    if (!second || second->wait(60s) != 0) return {};
    std::string settings;
    if (!wait_until([&] { return !(settings = visible_window("Brimlow Settings")).empty(); }, {},
                    60s) ||
        !wait_until([&] { return errors().find("[ui] settings page ready") != std::string::npos; },
                    {}, 60s)) {
      return {};
    }
    return settings;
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

  // Into the prefix field, a name with characters a file name cannot hold, then saved.
  std::optional<Control> field;
  std::optional<Control> box;
  ASSERT_TRUE(prefix_controls_in_focus(
      settings, [&] { return errors(); }, field, box))
      << errors();
  ASSERT_EQ(xdotool_all({click_on(settings, *field)}), 0);
  ASSERT_EQ(keys_into(settings, {"ctrl+a", "m", "y", "colon", "s", "h", "o", "t", "question"}), 0);
  ASSERT_EQ(click_save(settings, [&] { return errors(); }), 0) << errors();
  EXPECT_TRUE(wait_until([&] { return stored().value("filePrefix", "") == "myshot"; }, {}, 60s))
      << read_text(settings_file()) << errors();
}

// Edits are kept until the program ends, saved or not: the settings page loads again after its web
// process was killed, and again after it was renewed once sessions stopped, and still shows them.
TEST_F(PagesProgramTest, UnsavedSettingsOutliveTheirPagesProcess) {
  settings::Settings chosen = settings_for_tests();
  chosen.cli_triggers = true;
  std::filesystem::create_directories(config_dir());
  std::ofstream(settings_file()) << settings::settings_to_file_text(chosen);
  ::setenv("BRIMLOW_DEBUG", "1", 1);  // for the page's ready line and the renewal
  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_until([&] { return stored().value("lastVersion", "") == "1.2.1"; }, {}, 60s))
      << errors();
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(60s), 0);
  std::string settings;
  ASSERT_TRUE(
      wait_until([&] { return !(settings = visible_window("Brimlow Settings")).empty(); }, {}, 60s))
      << errors();
  constexpr std::string_view kReady = "[ui] settings page ready";
  ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReady) == 1; }, {}, 60s)) << errors();
  // The prefix, as in the first test, left unsaved.
  std::optional<Control> field;
  std::optional<Control> box;
  ASSERT_TRUE(prefix_controls_in_focus(
      settings, [&] { return errors(); }, field, box))
      << errors();
  ASSERT_EQ(xdotool_all({click_on(settings, *field)}), 0);
  ASSERT_EQ(keys_into(settings, {"ctrl+a", "k", "e", "p", "t"}), 0);

  // Kept natively as they are typed: one draft per letter.
  ASSERT_TRUE(
      wait_until([&] { return count_of(errors(), "window main keeps a draft") >= 4; }, {}, 60s))
      << errors();

  // Killed while shown: the page loads again at once, with the edits.
  ASSERT_GT(kill_web_processes(*program), 0);
  ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReady) == 2; }, {}, 60s)) << errors();
  constexpr std::string_view kRestored = "settings page: 1 unsaved edit(s) restored";
  EXPECT_EQ(count_of(errors(), kRestored), 1u) << errors();

  // Closed, then a session: once the sessions have been quiet a while, the process the settings
  // page shares with the overlays is renewed, and the page loads again.
  ASSERT_TRUE(ask_to_close(settings));
  ASSERT_TRUE(wait_until([] { return visible_window("Brimlow Settings").empty(); }, {}, 60s));
  ASSERT_EQ(run_command({BRIMLOW_PROGRAM, "--capture"}), 0);
  ASSERT_TRUE(wait_until([] { return !visible_window("Capture").empty(); }, {}, 60s)) << errors();
  ASSERT_EQ(run_command({"xdotool", "key", "Escape"}), 0);
  ASSERT_TRUE(wait_until([] { return visible_window("Capture").empty(); }, {}, 60s)) << errors();
  ASSERT_TRUE(wait_until(
      [&] { return errors().find("renewing the web process") != std::string::npos; }, {}, 180s))
      << errors();
  ASSERT_TRUE(wait_until([&] { return count_of(errors(), kReady) == 3; }, {}, 60s)) << errors();
  EXPECT_EQ(count_of(errors(), kRestored), 2u) << errors();
  auto third = start();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait(60s), 0);
  ASSERT_TRUE(
      wait_until([&] { return !(settings = visible_window("Brimlow Settings")).empty(); }, {}, 60s))
      << errors();

  // Saved from the page as it loaded last: the prefix typed before both is what is stored.
  ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", settings}), 0);
  ASSERT_EQ(click_save(settings, [&] { return errors(); }), 0) << errors();
  EXPECT_TRUE(wait_until([&] { return stored().value("filePrefix", "") == "kept"; }, {}, 60s))
      << read_text(settings_file()) << errors();
  // Saved, so nothing is left to restore: the page loaded last numbers its drafts afresh, and
  // its first is not taken for one older than those of the page before.
  EXPECT_TRUE(wait_until(
      [&] { return errors().find("window main drops its draft") != std::string::npos; }, {}, 60s))
      << errors();
  // Of the page loaded last (its only draft is that one): none taken for an older one. Earlier,
  // drafts of one letter each may arrive out of order, and the older one is dropped by design.
  const std::string log = errors();
  std::size_t last_ready = 0;
  for (std::size_t at = log.find(kReady); at != std::string::npos; at = log.find(kReady, at + 1)) {
    last_ready = at;
  }
  EXPECT_EQ(log.find(": dropped", last_ready), std::string::npos) << log;
}

// WebKitGTK reports the Super key's own press but leaves metaKey unset on the keys pressed while
// it is held: the field must still record Super.
TEST_F(PagesProgramTest, TheShortcutFieldRecordsSuperHeldInTheRealWindow) {
  settings::Settings chosen = settings_for_tests();
  std::optional<ChildProcess> program;
  const std::string settings = open_settings(chosen, program);
  ASSERT_FALSE(settings.empty()) << errors();

  // Into the first shortcut field, Super+F8, then saved.
  std::optional<Control> shortcut;
  ASSERT_TRUE(wait_until(
      [&] { return (shortcut = control_in(errors(), "Capture region")).has_value(); }, {}, 60s))
      << errors();
  ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", settings}), 0);
  ASSERT_EQ(xdotool_all({click_on(settings, *shortcut)}), 0);
  ASSERT_EQ(keys_into(settings, {"super+F8"}), 0);
  ASSERT_EQ(click_save(settings, [&] { return errors(); }), 0) << errors();
  EXPECT_TRUE(wait_until([&] { return stored().value("hotkey", "") == "Super+F8"; }, {}, 60s))
      << read_text(settings_file()) << errors();
}

TEST_F(PagesProgramTest, ShortcutAsTheFieldRecordsItStartsACapture) {
  // "Super+Alt+ArrowRight" is what the field makes of Win+Alt+Right; with "save" each capture
  // leaves a PNG file in the save folder.
  const auto shots = root() / "shots";
  settings::Settings chosen = settings_for_tests();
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

// Typing and then a click at once keep every key: the prefix field clicked, its text replaced by
// "Zab1" and the checkbox below it clicked straight away, while the page is busy (its process
// stopped for the while, as a loaded machine keeps it). WebKit passes keys and clicks in queues of
// their own: the click would reach the page before the last keys and take the focus from the
// field, whose cut text Save would store.
TEST_F(PagesProgramTest, KeysTypedJustBeforeAClickOnTheNextControlAllReachTheirField) {
  settings::Settings chosen = settings_for_tests();
  chosen.copy_on_save = true;
  std::optional<ChildProcess> program;
  const std::string settings = open_settings(chosen, program);
  ASSERT_FALSE(settings.empty()) << errors();

  // Where the page, scrolled to its top, lays out the prefix field and the checkbox below it:
  // found before the page stops, which then could not tell.
  std::optional<Control> field;
  std::optional<Control> box;
  ASSERT_TRUE(prefix_controls_in_focus(
      settings, [&] { return errors(); }, field, box))
      << errors();
  std::vector<std::string> input{"xdotool"};
  for (const auto& part :
       {click_on(settings, *field), std::vector<std::string>{"key", "ctrl+a", "Z", "a", "b", "1"},
        click_on(settings, *box)}) {
    input.insert(input.end(), part.begin(), part.end());
  }
  const std::string parent = std::to_string(program->pid());
  ASSERT_EQ(run_command({"pkill", "-STOP", "-P", parent, "WebKitWebProces"}), 0);
  const int made = run_command(input);
  ASSERT_EQ(run_command({"pkill", "-CONT", "-P", parent, "WebKitWebProces"}), 0);
  ASSERT_EQ(made, 0);

  ASSERT_EQ(click_save(settings, [&] { return errors(); }), 0) << errors();
  EXPECT_TRUE(wait_until(
      [&] {
        const nlohmann::json saved = stored();
        return saved.value("filePrefix", "") == "Zab1" && !saved.value("copyOnSave", true);
      },
      {}, 60s))
      << read_text(settings_file()) << errors();
}

// Typing with no pause between keys: every key reaches the field once and in order, however long
// the burst (each key a press and a release, with shift for the capitals).
TEST_F(PagesProgramTest, KeyBurstsReachTheSettingsFieldWhole) {
  settings::Settings chosen = settings_for_tests();
  std::optional<ChildProcess> program;
  const std::string settings = open_settings(chosen, program);
  ASSERT_FALSE(settings.empty()) << errors();
  std::optional<Control> field;
  std::optional<Control> box;
  ASSERT_TRUE(prefix_controls_in_focus(
      settings, [&] { return errors(); }, field, box))
      << errors();

  for (const std::size_t length : {200, 2000}) {
    SCOPED_TRACE(length);
    const std::string text = typed_text(length);
    const std::size_t from = errors().size();
    ASSERT_EQ(xdotool_all({click_on(settings, *field),
                           {"key", "ctrl+a"},
                           type_fast(text),
                           click_on(settings, *box)}),
              0);
    // The page takes a long burst at its own pace (each key redraws it and keeps a draft).
    EXPECT_EQ(wait_for_field_left([&] { return errors(); }, kPrefixField, from, 300s), text)
        << errors();
  }
}

// Keys typed while the page is stopped for longer than the shell waits for its answer, with a
// click on the next control right after them or none: all reach the field, before the click.
TEST_F(PagesProgramTest, KeysTypedWhileThePageHangsAllReachTheirFieldBeforeALaterClick) {
  settings::Settings chosen = settings_for_tests();
  std::optional<ChildProcess> program;
  const std::string settings = open_settings(chosen, program);
  ASSERT_FALSE(settings.empty()) << errors();
  std::optional<Control> field;
  std::optional<Control> box;
  ASSERT_TRUE(prefix_controls_in_focus(
      settings, [&] { return errors(); }, field, box))
      << errors();
  const std::string parent = std::to_string(program->pid());
  constexpr std::string_view kUnanswered = "the page of window main has not answered its input";

  for (const bool click_after : {true, false}) {
    SCOPED_TRACE(click_after ? "a click right after" : "no click");
    const std::string text = click_after ? "Hello-World-Typed-Text" : "Typed-While-Stopped";
    ASSERT_EQ(xdotool_all({click_on(settings, *field)}), 0);
    std::vector<std::vector<std::string>> input{{"key", "ctrl+a"}, type_fast(text)};
    if (click_after) input.push_back(click_on(settings, *box));
    const std::size_t from = errors().size();
    ASSERT_EQ(run_command({"pkill", "-STOP", "-P", parent, "WebKitWebProces"}), 0);
    const int made = xdotool_all(input);
    // Stopped until the shell has given up waiting for the page's answer.
    const bool waited =
        wait_until([&] { return errors().find(kUnanswered, from) != std::string::npos; }, {}, 60s);
    ASSERT_EQ(run_command({"pkill", "-CONT", "-P", parent, "WebKitWebProces"}), 0);
    ASSERT_EQ(made, 0);
    ASSERT_TRUE(waited) << errors();
    if (!click_after) {
      ASSERT_EQ(xdotool_all({click_on(settings, *box)}), 0);
    }
    EXPECT_EQ(wait_for_field_left([&] { return errors(); }, kPrefixField, from, 60s), text)
        << errors();
  }
}

// A disabled button takes no click, but the page still sees the press: the shell's count of what
// the page has seen stays in step, and keys typed next into a field reach it whole.
TEST_F(PagesProgramTest, AClickOnADisabledButtonLeavesTheInputInStep) {
  settings::Settings chosen = settings_for_tests();
  std::optional<ChildProcess> program;
  const std::string settings = open_settings(chosen, program);
  ASSERT_FALSE(settings.empty()) << errors();
  constexpr const char* kDisabled = "Reset install ID";  // no install id yet
  constexpr const char* kField = "Upload server";
  const auto shown = scrolled_into_view(settings, [&] { return errors(); }, {kDisabled, kField});
  ASSERT_EQ(shown.size(), 2u) << errors();
  const Control& button = shown[0];
  const Control& field = shown[1];
  ASSERT_TRUE(button.disabled);

  const std::string text = typed_text(60);
  const std::size_t from = errors().size();
  ASSERT_EQ(xdotool_all({click_on(settings, button),
                         click_on(settings, field),
                         {"key", "ctrl+a"},
                         type_fast(text),
                         {"key", "Tab"}}),
            0);
  std::optional<std::string> held;
  EXPECT_TRUE(
      wait_until([&] { return (held = field_left(errors(), kField, from)).has_value(); }, {}, 60s))
      << errors();
  EXPECT_EQ(held.value_or(""), text);
  EXPECT_EQ(errors().find("its page saw", from), std::string::npos) << errors().substr(from);
}

}  // namespace
}  // namespace brimlow::test
