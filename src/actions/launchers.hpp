#pragma once
// What the tray, the hotkeys, the command line and the commands all call. The launchers are the
// one way user actions start work: each starts a thread with a clone of the application handle
// and returns at once.

#include <expected>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "record/recording.hpp"
#include "shell/app.hpp"

namespace brimlow::actions {

// Work a user can ask for, which nothing starts any more once the program quits.
enum class Work { kCapture, kRecording, kUpload, kCopy };

// True from the first Quit of the program's run on.
bool quitting(shell::App& app);
// Every start of new work asks here first. From the first Quit on the answer is a refusal,
// already written as one line on standard error (which the debug log is).
std::expected<void, std::string> may_start(shell::App& app, Work work);

// Each launcher below asks may_start first and starts nothing when refused.
void spawn_capture(shell::App& app, capture::Preselect preselect, capture::SessionMode mode);
void capture_fullscreen(shell::App& app);
void spawn_finish_recording(shell::App& app, record::FinishMode mode);
void record_fullscreen(shell::App& app);
// The record toggle of the tray, hotkey, command line and start_record_region.
void toggle_region_recording(shell::App& app);
// A recording of a region chosen in a capture session (the overlay page's start_recording);
// the refusal, or why no thread could start.
std::expected<void, std::string> spawn_region_recording(shell::App& app,
                                                        std::optional<record::Bar> bar,
                                                        record::RecordRequest request);

void show_main_window(shell::App& app);
void show_welcome_window(shell::App& app);

// Finishes a running recording as Stop (and lets a start under way give up), so that its file is
// complete before the program ends; waits at most record::kExitFinishBound (the recording state's
// exit bound), so never on the main thread.
// True when it finished in time; how it went changes nothing else.
bool finish_recording_before_exit(shell::App& app);
// Quit: exits with code 0, after finishing a running recording as Stop and trying once more to
// keep the share notice's held links in the list of shares, on a thread of its own (each
// bounded); returns at once. A later Quit does nothing: the first one ends the program.
// From the first Quit on the tray shows that the program is finishing, and no new work starts.
void quit_app(shell::App& app);
void exit_app(shell::App& app);

}  // namespace brimlow::actions
