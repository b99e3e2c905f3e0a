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
  // ffmpeg stamps its first picture within a second or two; under a heavy load, more. Past this
  // after its start it did not start recording.
  std::chrono::milliseconds first_frame{10'000};
  // A recording part whose picture count or progress, CPU time and file all stood still this
  // long is stalled. One whose CPU time grows is slow: it records on.
  std::chrono::milliseconds stall{6'000};
  // A file that holds less picture than the time from the start to the stop by more than this
  // (ffmpeg's start-up) lost picture: it is kept, and the user is told.
  double start_allowance = 0.7;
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

// The ffmpeg processes that record. Without `sound`, `picture` grabs the screen and writes
// the file. With it, `picture` writes the encoded screen and `sound` the microphone each to its
// descriptor 3, a pipe, and `writer` reads them from its descriptors 3 and 4 and writes the file.
// `display` is the X display `picture` grabs: its connection there is ended at the stop, so that
// it takes no picture after it. Empty: none to end (a stand-in that grabs nothing).
struct FfmpegParts {
  platform::ChildCommand picture;
  std::optional<platform::ChildCommand> sound;
  std::optional<platform::ChildCommand> writer;
  std::string display;
};
// `program` is ffmpeg, `display` the X display to grab, `output` absolute, `started` the instant
// the file's time counts from (about when ffmpeg starts).
FfmpegParts ffmpeg_parts(const std::filesystem::path& program, const FfmpegGeometry& geometry,
                         std::string_view display, const MicChoice& mic,
                         const std::filesystem::path& output,
                         std::chrono::system_clock::time_point started);

// Starts ffmpeg recording `request` into `output` (made absolute). Does not wait for ffmpeg: a
// child that ends at once is reported through `watch`, and at the stop.
std::expected<std::unique_ptr<Recorder>, std::string> start_ffmpeg_recorder(
    shell::App& app, const RecordRequest& request, const std::filesystem::path& output,
    const MicChoice& mic);

// Runs `parts`, ffmpeg processes that write `output` (absolute) and each its progress on
// standard output, as a recorder. The parts that record end when this program ends, however it
// ends, once they have finished or stopped making progress; the writer then finishes the file
// with what they sent. A recording ends by itself, as a failure that keeps what was written,
// when ffmpeg ends, says it cannot write, stalls, or its file or folder goes. Its `stop`
// interrupts the recording parts at once (no picture from after the stop), lets the writer
// finish, and kills what has not ended within a few seconds; it always returns. A file of no
// picture is removed; one shorter than the time from the start to the stop by more than the
// start allowance is kept with a note.
std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    FfmpegParts parts, const std::filesystem::path& output, FfmpegLimits limits = {});
// One ffmpeg that does it all.
std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    platform::ChildCommand command, const std::filesystem::path& output, FfmpegLimits limits = {});

}  // namespace brimlow::record
