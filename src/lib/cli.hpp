#pragma once
// Command-line flags of the program's own start and of later starts handed over to it.

#include <span>
#include <string>
#include <vector>

#include "platform/single_instance/single_instance.hpp"
#include "shell/app.hpp"

namespace brimlow::lib {

enum class Launch { kFirst, kSecondInstance };
enum class CliTriggers { kOff, kOn };

enum class CliAction {
  kNothing,
  kShowSettings,
  kRefuse,  // a trigger flag while command-line triggers are off
  kCapture,
  kCaptureFull,
  kCancel,
  kRecord,
  kRecordFull,
  kStopRecord,
};

// True when an argument (the program path included) is a flag that starts a capture or a
// recording; only then do the settings matter.
bool has_trigger_flag(std::span<const std::string> args);

// The argument list (program path first) without the flags that act, for a restart that should
// only bring the program back.
std::vector<std::string> without_action_flags(std::span<const std::string> args);

// What an argument list (program path first) asks for.
CliAction decide_cli_action(std::span<const std::string> args, Launch launch, CliTriggers triggers);

// Acts on an argument list. Main thread; never waits for the work it starts.
void handle_cli_args(shell::App& app, const std::vector<std::string>& args, Launch launch);

// The single-instance callback: a later start's arguments (its working folder is not used).
void on_second_instance(shell::App& app, const platform::SecondStart& start);

}  // namespace brimlow::lib
