#pragma once
// The external ffmpeg recorder: locating ffmpeg, checking a configured path, the command line
// (X11 screen grab, PulseAudio microphone, H.264 + AAC into MP4) and stopping it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/recording.hpp"

#include "platform/process/child_process.hpp"

namespace brimlow::record {

// How long the recorder waits for ffmpeg.
struct FfmpegLimits {
  // ffmpeg told to stop may take this long to finish before it is killed. With zero look-ahead
  // its encoder holds a frame or two, so it ends within a fraction of a second even when loaded.
  std::chrono::milliseconds quit_wait{2'500};
  // The microphone's part is given this long after the stop for its file to hold the sound up to
  // the stop: a source that sends in blocks of 2 s hands over the last one up to about 2.7 s
  // late. One that sent nothing for longer than a block is ended at once, and one whose file kept
  // up with the clock is told to finish just past the stop.
  std::chrono::milliseconds late_sound{3'000};
  // A part that shows no sign of work this long (no progress, no CPU time, no growth of its
  // file) stands still, and the user is told while the recording runs. A microphone whose file
  // does not grow this long after the first picture is told too. Neither ends the recording.
  std::chrono::milliseconds stall{6'000};
};

// The configured path must name ffmpeg itself and an existing file that is not a folder, by an
// absolute path. Reads the file's metadata only.
std::expected<std::filesystem::path, std::string> check_ffmpeg_path(std::string_view text);

// The configured path when one is set (checked, never searched past); else the first of: each
// absolute entry of `path_variable` (":"-separated) with "ffmpeg", then /usr/local/bin/ffmpeg and
// /usr/bin/ffmpeg, that is an existing file and not a folder.
std::expected<std::filesystem::path, std::string> find_ffmpeg(
    std::string_view configured, std::optional<std::string_view> path_variable);
// The same from the settings and the environment.
std::expected<std::filesystem::path, std::string> find_ffmpeg(shell::App& app);

// The grabbed rectangle in physical root-window pixels. Sizes are even and at least 2.
struct FfmpegGeometry {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 2;
  std::int64_t height = 2;
  friend bool operator==(const FfmpegGeometry&, const FfmpegGeometry&) = default;
};
FfmpegGeometry ffmpeg_geometry(const RecordRequest& request);

// The ffmpeg processes that record. Without `sound`, `picture` grabs the screen straight into
// the output. With it, `picture` grabs it into `picture_file` and `sound` records the microphone
// into `sound_file`, each on its own, both stamped on one clock; the stop joins the two files
// into the output by copying them. Neither ever waits for the other.
struct FfmpegParts {
  platform::ChildCommand picture;
  std::optional<platform::ChildCommand> sound;
  std::filesystem::path picture_file;  // the output itself without sound
  std::filesystem::path sound_file;    // empty without sound
  // The instant the parts' stamps count from (with sound).
  std::chrono::system_clock::time_point clock_zero{};
};
// `program` is ffmpeg, `display` the X display to grab, `output` absolute, `started` the instant
// the parts' stamps count from (about when ffmpeg starts).
FfmpegParts ffmpeg_parts(const std::filesystem::path& program, const FfmpegGeometry& geometry,
                         std::string_view display, const MicChoice& mic,
                         const std::filesystem::path& output,
                         std::chrono::system_clock::time_point started);
// Where a recording into `output` keeps its part `name` ("picture", "sound") until the stop
// joins them: a hidden file beside it.
std::filesystem::path part_file(const std::filesystem::path& output, std::string_view name);

// Starts ffmpeg recording `request` into `output` (made absolute). Does not wait for ffmpeg: a
// child that ends at once is reported through `watch`, and at the stop.
std::expected<std::unique_ptr<Recorder>, std::string> start_ffmpeg_recorder(
    shell::App& app, const RecordRequest& request, const std::filesystem::path& output,
    const MicChoice& mic);

// Runs `parts`, ffmpeg processes that write their files and each its progress on standard
// output, as a recorder. The parts end when this program ends, however it ends, once they have
// finished their files or stopped making progress; a later start joins what they left
// (`keep_interrupted_recording`). A recording ends by itself, as a failure that keeps what was
// written, when its picture part ends, stops writing on a full disk or at the largest file the
// system allows, or its file or folder goes; a sound part that ends or stands still only costs
// the sound, and the user is told at once. What happens is decided from the processes and their
// files (ffmpeg_plan.hpp), never from ffmpeg's messages. The `stop` ends the parts (all within
// `late_sound` and 1.25 s), joins them into `output` (both stay, marked, when the disk has no
// room for the join), and always returns; what the recording lacks is said in one sentence.
// `discard` ends them at once and removes them without a join.
std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    FfmpegParts parts, const std::filesystem::path& output, FfmpegLimits limits = {});
// One ffmpeg that writes `output` itself.
std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    platform::ChildCommand command, const std::filesystem::path& output, FfmpegLimits limits = {});

}  // namespace brimlow::record
