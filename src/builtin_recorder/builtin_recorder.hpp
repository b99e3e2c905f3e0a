#pragma once
// The built-in recorder: a rectangle of one monitor, grabbed 30 times a second from the X server
// with the pointer drawn in, encoded with the microphone's sound into an MP4 file (H.264 + AAC).
//
// Who calls what:
// - the recorder choice calls `builtin_recorder_available`, then `start_builtin_recorder`; on an
//   error it falls back to ffmpeg (the output file has not been touched by then);
// - finishing calls `stop_builtin_recorder` with the handle the start returned;
// - the microphone choice and the `audio_inputs` command call `list_audio_inputs`.
// The program reaches these through the recording area's links, set at start-up.
// The recorder thread answers through two one-message channels and a stop flag; nothing here
// holds a lock of the program's managed states.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtin_recorder/channel.hpp"
#include "platform/monitors/monitors.hpp"
#include "util/record_request.hpp"

namespace brimlow::builtin_recorder {

// The start handshake: Ok with the microphone issue (if the microphone could not be opened), or
// Err when the recorder could not start.
using RecorderReady = std::expected<std::optional<std::string>, std::string>;
// What the recorder put in the file.
struct RecorderCounts {
  std::uint64_t frames = 0;  // video frames handed to the encoder
  std::uint64_t fresh = 0;   // of them, grabs of the screen (the others repeat the picture before)
  std::uint64_t ticks = 0;   // the video's length in frames of the 30 per second timeline
  friend bool operator==(const RecorderCounts&, const RecorderCounts&) = default;
};
// Grabs of the screen per second of video when the recording fell behind (kept fewer than 27 a
// second over a second or more, so that the start's first grabs do not decide it); none else.
std::optional<double> fell_behind(const RecorderCounts& counts);
// The result: the counts, or the error that ended the recording.
using RecorderResult = std::expected<RecorderCounts, std::string>;

// What the start needs of the desktop.
struct Environment {
  // The monitors in physical pixels; the request's monitor is looked up by its id.
  platform::MonitorSource* monitors = nullptr;
  // The X display the capture connects to on its own connection; none: $DISPLAY.
  std::optional<std::string> display_name;
};

// The running screen capture: a thread that grabs the rectangle into the recorder's frame queue.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // Halts the capture thread and waits for it (no time limit; it halts within one grab). The
  // error is the one that ended the capture early, if any.
  virtual std::expected<void, std::string> halt_and_join() = 0;
};

// The `BuiltIn` kind of recorder handle. Destroying it stops nothing but the capture thread's
// grabbing; finishing calls `stop_builtin_recorder` first.
struct BuiltInHandle {
  std::unique_ptr<CaptureControl> capture;
  std::shared_ptr<std::atomic<bool>> stop;
  Receiver<RecorderResult> result;
  // The stop's instant, shared with the recorder thread.
  std::shared_ptr<std::atomic<std::int64_t>> stop_at;
};

// No stop asked for yet.
inline constexpr std::int64_t kNoStopInstant = std::numeric_limits<std::int64_t>::max();

// The user asked to stop at `asked` (steady clock): pictures grabbed after it are left out of the
// file. Quick and safe on any thread; the stop itself comes with `stop_builtin_recorder`.
void note_builtin_stop(BuiltInHandle& handle, std::chrono::steady_clock::time_point asked);

// Ok, or why the built-in recorder cannot run here (no X display, no MIT-SHM); the recorder
// choice falls back to ffmpeg with this text.
std::expected<void, std::string> builtin_recorder_available(const Environment& environment);

// Starts recording `request` into `output` (an existing empty file): the area in physical pixels
// (even sizes), the monitor by id, the recorder thread and its handshake, then the capture.
// When the microphone cannot be opened, `mic` becomes "no sound" with the recorder's issue text
// and the recording goes on. Errors ("the area to record is too small", "monitor {} disappeared",
// "cannot start the video encoder: {}", "cannot start screen capture: {}", ...) leave `output`
// untouched: the recorder opens it only at the first frame, and a recorder abandoned after a
// failed capture start never writes it.
// `on_failure` is called on the recorder thread when an error (a full disk, a removed folder, a
// file size limit) ends the recording before the stop; the stop then reports it as a failure.
std::expected<BuiltInHandle, std::string> start_builtin_recorder(
    const Environment& environment, const util::RecordRequest& request,
    const std::filesystem::path& output, util::MicChoice& mic,
    std::function<void(const std::string&)> on_failure = {});

// What finishing learns from stopping a built-in recording.
struct BuiltinStop {
  // "screen capture ended with an error: {}", "no frames were captured", the recorder's error,
  // or "the video encoder did not finish in time and may still be writing the file"; none when
  // all went well.
  std::optional<std::string> problem;
  std::uint64_t frames = 0;
  // Grabs of the screen per second of video; below 27 the recording fell behind, and
  // `behind` says so in the user's words: "kept 24.1 fps of 30 (the computer was too busy)".
  double kept_fps = 0;
  std::optional<std::string> behind;
  // The recorder ended with an error or did not finish: the file holds what was written until
  // then and is not a finished recording.
  bool failed = false;
  // The recorder did not finish in time: its thread may still write the file, so nothing else
  // may touch it (no repair of its end).
  bool still_writing = false;
};

// Sets the stop flag, halts and joins the capture thread, waits up to `result_timeout` for the
// recorder's result, and releases the handle's parts. On return with frames > 0 the MP4 file
// is complete.
BuiltinStop stop_builtin_recorder(
    BuiltInHandle& handle, std::chrono::milliseconds result_timeout = std::chrono::seconds(5));

// The microphones (sound-server sources that are not monitors of outputs), in the server's
// order. Never fails: a problem is written as "[audio] {}" and gives an empty list.
std::vector<util::AudioInput> list_audio_inputs();

}  // namespace brimlow::builtin_recorder
