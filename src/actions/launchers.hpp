#pragma once
// What the tray, the hotkeys, the command line and the commands all call. The launchers are the
// one way user actions start work: each starts a thread with a clone of the application handle
// and returns at once.

#include "capture/capture.hpp"
#include "record/recording.hpp"
#include "shell/app.hpp"

namespace brimlow::actions {

void spawn_capture(shell::App& app, capture::Preselect preselect, capture::SessionMode mode);
void capture_fullscreen(shell::App& app);
void spawn_finish_recording(shell::App& app, record::FinishMode mode);
void record_fullscreen(shell::App& app);
// The record toggle of the tray, hotkey, command line and start_record_region.
void toggle_region_recording(shell::App& app);

void show_main_window(shell::App& app);
void show_welcome_window(shell::App& app);

// Finishes a running recording as Stop on the calling thread, so that its file is complete
// before the program ends; how it went changes nothing.
void finish_recording_before_exit(shell::App& app);
// Quit: finishes a running recording as Stop on the calling thread, then exits with code 0.
void quit_app(shell::App& app);
void exit_app(shell::App& app);

}  // namespace brimlow::actions
