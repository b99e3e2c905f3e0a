// The recording state as pages and the tray read it, and the links the start-up injects.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "record/recording.hpp"
#include "util/diagnostics.hpp"
#include "util/json_text.hpp"

namespace brimlow::record {
namespace {

// Gives JSON null for an absent text, so the status always carries the audio and audioIssue keys,
// either as a string or as null.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Uses try_state, so an app with no RecordState registered reports not busy. Otherwise it is busy
// while a recording is active, while any pending entry waits, or while a finish is still counted
// in `finishing`.
bool recording_busy(shell::App& app) {
  auto* state = app.try_state<RecordState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->active || !state->pending.empty() || state->finishing > 0;
}

// Counts only the active recording, unlike recording_busy. Pending entries and running finishes do
// not make this true.
bool is_recording(shell::App& app) {
  auto& state = app.state<RecordState>();
  std::lock_guard lock(state.mutex);
  return state.active.has_value();
}

void note_stop_asked(shell::App& app) {
  // The moment is taken before the lock is acquired, so time spent waiting for the mutex is not
  // added to the recorded stop time.
  const auto asked = std::chrono::steady_clock::now();
  {
    auto& state = app.state<RecordState>();
    // Under the lock so that the finish cannot take the recording meanwhile; the recorders'
    // `note_stop` only signals and stores.
    std::lock_guard lock(state.mutex);
    // Returns without logging when there is no active recording, when it has no handle, or when
    // stop_takes_active turns the stop away.
    if (!state.active || !state.active->handle || !stop_takes_active(state)) return;
    state.active->handle->note_stop(asked);
  }
  // On the steady clock's millisecond count, which other programs on this machine can compare.
  util::debug_line(fmt::format(
      "the stop reached the recording at {} ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(asked.time_since_epoch()).count()));
}

RecordingStatus recording_status_snapshot(shell::App& app) {
  auto& state = app.state<RecordState>();
  std::lock_guard lock(state.mutex);
  // With no active recording the result is a default-constructed RecordingStatus.
  if (!state.active) return {};
  const ActiveRecording& active = *state.active;
  // All fields are copied while the lock is held, so the snapshot stays consistent after the lock
  // is released.
  return RecordingStatus{true, active.started_ms, active.path.string(), active.audio,
                         active.audio_issue};
}

std::string write_recording_status(const RecordingStatus& status) {
  // ordered_json keeps the keys in the order written here: recording, startedMs, path, audio,
  // audioIssue.
  return util::json_text(nlohmann::ordered_json{{"recording", status.recording},
                                                {"startedMs", status.started_ms},
                                                {"path", status.path},
                                                {"audio", optional_text(status.audio)},
                                                {"audioIssue", optional_text(status.audio_issue)}});
}

std::string recording_status_json(shell::App& app) {
  return write_recording_status(recording_status_snapshot(app));
}

// Sends the same JSON text as recording_status_json under the event name recording:started; the
// result of emit is discarded.
void emit_recording_started(shell::App& app, const RecordingStatus& status) {
  (void)app.emit("recording:started", write_recording_status(status));
}

const RecordLinks& record_links(shell::App& app) {
  // The static empty RecordLinks gives callers a reference that stays valid when the start-up
  // injected no links.
  static const RecordLinks kNone;
  const RecordLinks* links = app.try_state<RecordLinks>();
  return links ? *links : kNone;
}

std::string audio_inputs_json(shell::App& app) {
  const RecordLinks& links = record_links(app);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // When list_audio_inputs was not injected, the result is an empty JSON array.
  if (links.list_audio_inputs) {
    // Each input becomes an object with the keys id, name and default, in that order.
    for (const AudioInput& input : links.list_audio_inputs()) {
      nlohmann::ordered_json entry;
      entry["id"] = input.id;
      entry["name"] = input.name;
      entry["default"] = input.is_default;
      list.push_back(std::move(entry));
    }
  }
  return util::json_text(list);
}

}  // namespace brimlow::record
