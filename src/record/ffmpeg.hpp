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
  // A stopped ffmpeg may take this long to finish its file beyond the time its encoder's backlog
  // needs, before it is killed.
  std::chrono::milliseconds quit_wait{3'000};
  // ffmpeg stamps its first picture within a second or two; under a heavy load, more. Past this
  // after its start it did not start recording.
  std::chrono::milliseconds first_frame{10'000};
  // A stop before the first picture waits this long for it, within `first_frame`.
  std::chrono::milliseconds stop_first_frame{10'000};
  // A recording whose picture count stood still this long is stalled. A sound source that
  // delivers in bursts holds the pictures back until its next burst (2 s measured), a loaded
  // machine somewhat longer.
  std::chrono::milliseconds stall{6'000};
  // ffmpeg muxes the stream that lags first, so its output runs behind the screen by what the
  // sound source holds back (a burst of up to 2 s); what is queued when it is told to stop is
  // lost. The stop lets it catch up with the stop instant for up to this long.
  std::chrono::milliseconds catch_up{3'000};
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

// The arguments after the program: `display` is the X display to grab, `output` absolute,
// `started` the instant the file's time counts from (about when ffmpeg starts).
std::vector<std::string> ffmpeg_arguments(const FfmpegGeometry& geometry, std::string_view display,
                                          const MicChoice& mic, const std::filesystem::path& output,
                                          std::chrono::system_clock::time_point started);

// Starts ffmpeg recording `request` into `output` (made absolute). Does not wait for ffmpeg: a
// child that ends at once is reported through `watch`, and at the stop.
std::expected<std::unique_ptr<Recorder>, std::string> start_ffmpeg_recorder(
    shell::App& app, const RecordRequest& request, const std::filesystem::path& output,
    const MicChoice& mic);

// Runs `command`, an ffmpeg that writes `output` (absolute) and its progress on standard output,
// as a recorder. The child ends when this program ends, however it ends, once it has finished
// its file or stopped making progress. A recording ends by itself, as a failure that keeps what
// was written, when ffmpeg ends, says it cannot write, stalls, or its file or folder goes. Its
// `stop` waits for the first picture and for the picture to reach the stop instant (both
// bounded), interrupts ffmpeg and waits the quit wait plus what the encoder's backlog needs, then
// kills it; it always returns. A file of no picture is removed; one much shorter than the time
// recorded (counted from the first picture) is kept with a note.
std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    platform::ChildCommand command, const std::filesystem::path& output,
    FfmpegLimits limits = {});

}  // namespace brimlow::record
