#pragma once
// What the rest of the program calls of screen recording.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::record {

enum class FinishMode { kStop = 0, kCopy = 1, kUpload = 2, kCancel = 3 };

// The recording bar's rectangle in its page's logical pixels.
using Bar = util::LogicalRect;

// What to record: a monitor and an area in logical pixels relative to its top-left corner.
struct RecordRequest {
  util::MonitorInfo monitor;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The managed recording state. The recorder itself joins it when recording lands.
struct RecordState {
  std::mutex mutex;
  bool active = false;  // a recording runs
  std::atomic<bool> starting{false};
  std::atomic<bool> cancel{false};
};

bool is_recording(shell::App& app);
// Finishes the running recording on the calling thread (the quit rule runs it on the main one).
std::expected<void, std::string> finish_recording(shell::App& app, FinishMode mode);

// Bodies of the threads the launchers start.
void finish_recording_worker(shell::AppHandle app, FinishMode mode);
void record_fullscreen_worker(shell::AppHandle app);
void record_region_worker(shell::AppHandle app, std::optional<Bar> bar, RecordRequest request);

// Creates the hidden recording bar window at (x, y) with the given size, logical pixels.
std::expected<void, std::string> build_recorder_window(shell::App& app, double x, double y,
                                                       double width, double height);

// {"recording":…,"startedMs":…,"path":…,"audio":…,"audioIssue":…}
std::string recording_status_json(shell::App& app);
// JSON array of the microphones ({"id","name","default"}), "[]" when none can be listed.
std::string audio_inputs_json();

}  // namespace brimlow::record
