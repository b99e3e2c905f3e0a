/*
 * Turns command-line arguments into at most one action, both at the first launch and for each
 * later launch handed over as a second instance. handle_cli_args reads the trigger setting only
 * when a trigger flag is present. It then lets decide_cli_action pick one action and runs it
 * through the launchers. The four trigger flags need that setting, while --cancel and
 * --stop-record act either way. without_action_flags returns the arguments with every acting flag
 * removed.
 */
#include "lib/cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "actions/launchers.hpp"
#include "capture/capture.hpp"
#include "settings/settings_file.hpp"
#include "shell/app.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::lib {
namespace {

// Only these flags need the setting turned on; --cancel and --stop-record are not listed, so they
// still act while triggers are off.
constexpr std::array<std::string_view, 4> kTriggerFlags{"--capture", "--capture-full", "--record",
                                                        "--record-full"};

// Flags that act, by precedence: the first present wins whatever the order of the arguments.
constexpr std::array<std::pair<std::string_view, CliAction>, 6> kActions{{
    {"--capture", CliAction::kCapture},
    {"--capture-full", CliAction::kCaptureFull},
    {"--cancel", CliAction::kCancel},
    {"--record", CliAction::kRecord},
    {"--record-full", CliAction::kRecordFull},
    {"--stop-record", CliAction::kStopRecord},
}};

constexpr std::string_view kRefusalEvent =
    "Command-line triggers are off. Turn on \"Allow command-line triggers\" under System to use "
    "them.";

bool has(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

std::vector<std::string> without_action_flags(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Element 0 is never dropped, even if it equals a flag; every later copy of an acting flag is
    // removed.
    const bool acts = i > 0 && std::any_of(kActions.begin(), kActions.end(),
                                           [&](const auto& a) { return args[i] == a.first; });
    if (!acts) kept.push_back(args[i]);
  }
  return kept;
}

bool has_trigger_flag(std::span<const std::string> args) {
  return std::any_of(kTriggerFlags.begin(), kTriggerFlags.end(),
                     [&](std::string_view flag) { return has(args, flag); });
}

CliAction decide_cli_action(std::span<const std::string> args, Launch launch,
                            CliTriggers triggers) {
  // The refusal comes before the precedence list, so with triggers off "--cancel --record" is
  // refused, although --cancel alone would act.
  if (has_trigger_flag(args) && triggers == CliTriggers::kOff) return CliAction::kRefuse;
  // Example: "--record --capture" gives kCapture, because --capture comes earlier in kActions.
  for (const auto& [flag, action] : kActions) {
    if (has(args, flag)) return action;
  }
  // A bare repeated launch opens the settings window; --minimized suppresses that, and a first
  // launch never does it.
  if (launch == Launch::kSecondInstance && !has(args, "--minimized")) {
    return CliAction::kShowSettings;
  }
  return CliAction::kNothing;
}

void handle_cli_args(shell::App& app, const std::vector<std::string>& args, Launch launch) {
  CliTriggers triggers = CliTriggers::kOff;
  // The settings snapshot is read only when a trigger flag is present; without one,
  // decide_cli_action never looks at triggers.
  if (has_trigger_flag(args) && settings::settings_snapshot(app).cli_triggers) {
    triggers = CliTriggers::kOn;
  }
  switch (decide_cli_action(args, launch, triggers)) {
    case CliAction::kNothing: return;
    case CliAction::kShowSettings: actions::show_main_window(app); return;
    case CliAction::kRefuse: {
      // The first argument is left out of the message, and an empty list yields an empty span
      // rather than a subspan past its end.
      const std::span<const std::string> given =
          args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
      util::write_diagnostic("[cli] ",
                             fmt::format("{} ignored: enable \"Allow command-line triggers\" "
                                         "in Settings",
                                         fmt::join(given, " ")));
      actions::show_main_window(app);
      (void)app.emit("capture-error", shell::json_string(kRefusalEvent));
      return;
    }
    case CliAction::kCapture:
      actions::spawn_capture(app, capture::Preselect::kNone, capture::SessionMode::kScreenshot);
      return;
    case CliAction::kCaptureFull: actions::capture_fullscreen(app); return;
    case CliAction::kCancel: capture::reset_capture_session(app); return;
    case CliAction::kRecord: actions::toggle_region_recording(app); return;
    case CliAction::kRecordFull: actions::record_fullscreen(app); return;
    case CliAction::kStopRecord:
      actions::spawn_finish_recording(app, record::FinishMode::kStop);
      return;
  }
}

void on_second_instance(shell::App& app, const platform::SecondStart& start) {
  handle_cli_args(app, start.args, Launch::kSecondInstance);
}

}  // namespace brimlow::lib
