// Command-line flags of the first start and of later starts: the decision table, and the refusal
// while command-line triggers are off.

#include "lib/cli.hpp"

#include <string>
#include <vector>

#include "lib_fixture.hpp"
#include "util/text.hpp"

namespace brimlow::test {
namespace {

using lib::CliAction;
using lib::CliTriggers;
using lib::Launch;

// One row of the decision table: the arguments after the program path, the command-line triggers
// setting, the kind of launch, and the expected action.
struct Case {
  std::vector<std::string> args;  // after the program path
  CliTriggers triggers;
  Launch launch;
  CliAction expected;
};

TEST(CliDecision, FlagsTriggersAndLaunchTable) {
  constexpr auto kOff = CliTriggers::kOff;
  constexpr auto kOn = CliTriggers::kOn;
  constexpr auto kFirst = Launch::kFirst;
  constexpr auto kLater = Launch::kSecondInstance;
  // Flags that are not spelled exactly, such as --Capture or -capture, count as no flag. With
  // triggers off, any trigger refuses the whole line, even beside --cancel. The rows fix a
  // precedence independent of argument order: record over stop-record, capture-full over record,
  // cancel over record-full, and capture over cancel.
  const std::vector<Case> cases{
      // No flag: a later start shows the settings, unless minimised; the first start never does.
      {{}, kOff, kFirst, CliAction::kNothing},
      {{}, kOff, kLater, CliAction::kShowSettings},
      {{"--minimized"}, kOff, kLater, CliAction::kNothing},
      {{"--minimized"}, kOn, kFirst, CliAction::kNothing},
      {{"--Capture"}, kOn, kLater, CliAction::kShowSettings},  // case matters
      {{"-capture", "capture"}, kOn, kLater, CliAction::kShowSettings},
      // The four triggers obey the setting, on every launch.
      {{"--capture"}, kOn, kFirst, CliAction::kCapture},
      {{"--capture"}, kOff, kFirst, CliAction::kRefuse},
      {{"--capture-full"}, kOn, kLater, CliAction::kCaptureFull},
      {{"--record"}, kOn, kLater, CliAction::kRecord},
      {{"--record-full"}, kOn, kLater, CliAction::kRecordFull},
      {{"--record-full", "--minimized"}, kOff, kLater, CliAction::kRefuse},
      // The flags that only end something do not, unless a trigger is present too.
      {{"--cancel"}, kOff, kLater, CliAction::kCancel},
      {{"--stop-record"}, kOff, kFirst, CliAction::kStopRecord},
      {{"--capture", "--cancel"}, kOn, kLater, CliAction::kCapture},
      {{"--cancel", "--capture"}, kOff, kLater, CliAction::kRefuse},
      // Precedence, whatever the order of the arguments.
      {{"--stop-record", "--record"}, kOn, kLater, CliAction::kRecord},
      {{"--record", "--stop-record"}, kOn, kLater, CliAction::kRecord},
      {{"--record-full", "--cancel"}, kOn, kLater, CliAction::kCancel},
      {{"--record", "--capture-full"}, kOn, kLater, CliAction::kCaptureFull},
      {{"--stop-record", "--minimized"}, kOff, kLater, CliAction::kStopRecord},
  };
  for (const Case& c : cases) {
    // The program path is put in front, as in a real argument vector.
    std::vector<std::string> args{"/usr/bin/brimlow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(lib::decide_cli_action(args, c.launch, c.triggers), c.expected)
        << ::testing::PrintToString(c.args) << " triggers " << static_cast<int>(c.triggers)
        << " launch " << static_cast<int>(c.launch);
  }
  // An empty vector, with no program path at all, decides the same as a bare start.
  EXPECT_EQ(lib::decide_cli_action({}, Launch::kSecondInstance, CliTriggers::kOff),
            CliAction::kShowSettings);
  EXPECT_EQ(lib::decide_cli_action({}, Launch::kFirst, CliTriggers::kOff), CliAction::kNothing);
  // A trigger in the program path's place counts too.
  EXPECT_EQ(lib::decide_cli_action(std::vector<std::string>{"--capture"}, Launch::kFirst,
                                   CliTriggers::kOff),
            CliAction::kRefuse);
}

// The main window starts hidden, so "show settings" can be seen as main becoming visible.
class CliTest : public LibTest {
 protected:
  void SetUp() override {
    shell::WindowConfig main;
    main.label = "main";
    main.visible = false;
    ASSERT_TRUE(app->create_window(main));
  }
  bool settings_shown() { return app->window_record("main")->visible; }
};

TEST_F(CliTest, RefusalWritesTheLineShowsTheSettingsAndSendsTheError) {
  use_settings();  // command-line triggers off
  ::testing::internal::CaptureStderr();
  // The refusal writes one stderr line quoting the arguments after the program path. It also shows
  // the settings and sends a single capture-error event without a target window.
  lib::handle_cli_args(*app, {"/usr/bin/brimlow", "--record", "--minimized"},
                       Launch::kSecondInstance);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[cli] --record --minimized ignored: enable \"Allow command-line triggers\" in "
            "Settings\n");
  EXPECT_TRUE(settings_shown());
  const auto events = app->sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].name, "capture-error");
  EXPECT_EQ(
      events[0].payload_json,
      R"("Command-line triggers are off. Turn on \"Allow command-line triggers\" under System to use them.")");
}

// A later start's arguments pass through on_second_instance with "/" as the working folder. They
// are escaped in the logged line, so an argument cannot begin a new log line or send a terminal
// sequence.
TEST_F(CliTest, ArgumentsOfALaterStartReachTheLineWithControlCharactersEscaped) {
  use_settings();
  ::testing::internal::CaptureStderr();
  lib::on_second_instance(*app,
                          {{"brimlow", "--capture", "x\n[update] forged\x1b[2J", "\xff"}, "/"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[cli] --capture x\\n[update] forged\\u{1b}[2J \\xff ignored: enable \"Allow "
            "command-line triggers\" in Settings\n");
}

// The first start never shows the settings, and a later start with --minimized doesn't either.
// Showing them by itself sends no event.
TEST_F(CliTest, LaterStartWithoutFlagsShowsTheSettingsFirstStartDoesNot) {
  use_settings();
  lib::handle_cli_args(*app, {"/usr/bin/brimlow"}, Launch::kFirst);
  EXPECT_FALSE(settings_shown());
  lib::handle_cli_args(*app, {"/usr/bin/brimlow", "--minimized"}, Launch::kSecondInstance);
  EXPECT_FALSE(settings_shown());
  lib::handle_cli_args(*app, {"/usr/bin/brimlow"}, Launch::kSecondInstance);
  EXPECT_TRUE(settings_shown());
  EXPECT_TRUE(app->sent_events().empty());
}

TEST(EscapeControl, EscapesControlsAndStrayBytesOnly) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows{
      {"plain text", "plain text"},
      {"a\tb\r\n", "a\\tb\\r\\n"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {std::string("\xc2\x9b") + "csi", "\\u{9b}csi"},  // C1 control as UTF-8
      {std::string("\x9b") + "csi", "\\x9bcsi"},        // a stray byte a terminal may read as CSI
      {"C:\\path \"quoted\" \u00e9\u2026", "C:\\path \"quoted\" \u00e9\u2026"},
  };
  for (const Row& row : rows) EXPECT_EQ(util::escape_control(row.in), row.out) << row.out;
}

// The six action flags are dropped while --minimized and unknown flags such as --captures stay.
// Element 0 is always kept, unlike in decide_cli_action, where a lone --capture still counts as a
// trigger.
TEST(CliRestart, KeepsEverythingButTheFlagsThatAct) {
  const std::vector<std::string> args{"/opt/brimlow",  "--minimized",    "--capture",
                                      "--record-full", "--stop-record",  "--cancel",
                                      "--record",      "--capture-full", "--captures"};
  EXPECT_EQ(lib::without_action_flags(args),
            (std::vector<std::string>{"/opt/brimlow", "--minimized", "--captures"}));
  // The program path stays whatever it is called.
  EXPECT_EQ(lib::without_action_flags(std::vector<std::string>{"--capture"}),
            std::vector<std::string>{"--capture"});
}

}  // namespace
}  // namespace brimlow::test
