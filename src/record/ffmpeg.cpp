#include "record/ffmpeg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/process/child_process.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

namespace brimlow::record {
namespace {

constexpr std::string_view kNotFound =
    "Screen recording needs ffmpeg: install it, or enter its location under Settings → Recording.";
constexpr std::string_view kDefaultDisplay = ":0";

// "ffmpeg" or "ffmpeg.exe" in any letter case; "ffmpeg." (an empty extension) is neither.
bool names_ffmpeg(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) {
    return util::equal_ignoring_ascii_case(file_name, "ffmpeg");
  }
  return util::equal_ignoring_ascii_case(file_name.substr(0, dot), "ffmpeg") &&
         util::equal_ignoring_ascii_case(file_name.substr(dot + 1), "exe");
}

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);  // follows links
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// Half away from zero, saturating; not a number is 0.
std::int64_t round_to_int64(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::int64_t even_size(double logical, double scale) {
  std::int64_t size = round_to_int64(logical * scale);
  if (size < 3) size = 2;
  return size & ~std::int64_t{1};
}

}  // namespace

std::expected<std::filesystem::path, std::string> check_ffmpeg_path(std::string_view text) {
  const std::filesystem::path file{std::string(text)};
  if (!names_ffmpeg(file.filename().native())) {
    return std::unexpected(fmt::format(
        "{} is not an ffmpeg binary: Settings → Recording expects the path of ffmpeg itself "
        "(…/ffmpeg).",
        text));
  }
  if (!file.is_absolute() || !is_existing_file(file)) {
    return std::unexpected(fmt::format(
        "ffmpeg not found at {} (Settings → Recording); leave the field empty to search for it.",
        text));
  }
  return file;
}

std::expected<std::filesystem::path, std::string> find_ffmpeg(
    std::string_view configured, std::optional<std::string_view> path_variable) {
  if (!configured.empty()) return check_ffmpeg_path(configured);
  std::vector<std::filesystem::path> candidates;
  if (path_variable) {
    std::string_view rest = *path_variable;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::filesystem::path entry{std::string(rest.substr(0, colon))};
      // Relative and empty entries would search the current folder.
      if (entry.is_absolute()) candidates.push_back(entry / "ffmpeg");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  candidates.emplace_back("/usr/local/bin/ffmpeg");
  candidates.emplace_back("/usr/bin/ffmpeg");
  for (const auto& candidate : candidates) {
    if (is_existing_file(candidate)) return candidate;
  }
  return std::unexpected(std::string(kNotFound));
}

std::expected<std::filesystem::path, std::string> find_ffmpeg(shell::App& app) {
  const settings::Settings settings = settings::settings_snapshot(app);
  const char* path = std::getenv("PATH");
  return find_ffmpeg(settings.ffmpeg_path,
                     path ? std::optional<std::string_view>(path) : std::nullopt);
}

FfmpegGeometry ffmpeg_geometry(const RecordRequest& request) {
  const double s = static_cast<double>(request.monitor.scale);
  return FfmpegGeometry{
      round_to_int64((request.monitor.x + request.x) * s),
      round_to_int64((request.monitor.y + request.y) * s),
      even_size(request.width, s),
      even_size(request.height, s),
  };
}

std::filesystem::path part_file(const std::filesystem::path& output, std::string_view name) {
  return output.parent_path() / fmt::format(".{}.{}.mp4", output.filename().string(), name);
}

FfmpegParts ffmpeg_parts(const std::filesystem::path& program, const FfmpegGeometry& geometry,
                         std::string_view display, const MicChoice& mic,
                         const std::filesystem::path& output,
                         std::chrono::system_clock::time_point started) {
  // Progress on standard output (frames encoded, time written) and errors only on standard error:
  // the recorder reads both, a block every tenth of a second.
  const std::vector<std::string> head{"-hide_banner", "-loglevel",     "error",
                                      "-nostats",     "-stats_period", "0.1",
                                      "-progress",    "pipe:1",        "-y"};
  const std::vector<std::string> grab{
      "-f",          "x11grab",
      "-framerate",  "30",
      "-grab_x",     std::to_string(geometry.x),
      "-grab_y",     std::to_string(geometry.y),
      "-video_size", fmt::format("{}x{}", geometry.width, geometry.height),
      "-i",          std::string(display),
  };
  // No look-ahead or B-frames: the encoder holds a frame or two instead of about 25, so the stop
  // and a kill leave no backlog to flush. Each picture as grabbed, never repeated to fill 30 a
  // second: behind a slow encoder the repeats took the time of new pictures.
  const std::vector<std::string> encode{"-fps_mode", "vfr",         "-c:v",     "libx264",
                                        "-preset",   "veryfast",    "-tune",    "zerolatency",
                                        "-pix_fmt",  "yuv420p"};
  // A fragment of the file every fifth of a second, each on the disk at once: a crash or a kill
  // keeps all but the last fifth of a second and the frame or two the encoder holds, and the stop
  // appends an index instead of rewriting the whole file. Each fragment's header costs about
  // 0.1 kB (0.06 % of a 1080p recording).
  auto into_file = [](const char* flags, const std::filesystem::path& file,
                      const char* fragment = "200000") {
    return std::vector<std::string>{"-flush_packets", "1",      "-movflags",    flags,
                                    "-frag_duration", fragment, file.string()};
  };
  auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  auto command = [&](std::vector<std::string> args) {
    platform::ChildCommand made;
    made.program = program;
    made.args = std::move(args);
    return made;
  };
  FfmpegParts parts;
  if (!mic.device) {
    parts.picture_file = output;
    parts.picture = command(
        joined({head, grab, encode, into_file("frag_keyframe+empty_moov+default_base_moof", output)}));
    return parts;
  }
  parts.picture_file = part_file(output, "picture");
  parts.sound_file = part_file(output, "sound");
  parts.clock_zero = started;
  // Both parts stamp what they read with the wall clock. ffmpeg would move each input's first
  // stamp to 0 on its own, and the two files would no longer say how they line up; keeping the
  // stamps (-copyts), counted from one instant, keeps them on one clock for the join. The header
  // waits for the first fragment so that it can say where the track starts.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
  const std::vector<std::string> on_clock{
      "-itsoffset", fmt::format("-{}.{:06}", since_epoch / 1000000, since_epoch % 1000000)};
  constexpr const char* kPartFlags = "frag_keyframe+delay_moov+default_base_moof";
  parts.picture = command(
      joined({head, on_clock, grab, {"-copyts"}, encode, into_file(kPartFlags, parts.picture_file)}));
  // PulseAudio names a source by its id; "default" follows the system's choice. Packets of
  // 20 ms (3840 bytes of 48 kHz stereo) where the source allows it. Each packet is stamped with
  // the instant it was read less its length: when its sound began, or later when it waited. (The
  // pulse input's own stamps run through a smoothing filter that, after a gap, spreads the first
  // second of sound over the gap.) Nothing fills gaps or trims: the file keeps the microphone's
  // own account, bursts, gaps and what a source hands over at once when it opens, and the join
  // decides where each packet goes and what is silence. Only errors are logged, as for the
  // picture. No input thread (a -thread_queue_size would start one): a source that sends its
  // sound in blocks is still in the middle of a read at the stop, and only without a thread is
  // the block that read brings written before ffmpeg ends.
  parts.sound =
      command(joined({head,
                      on_clock,
                      {"-fragment_size", "3840", "-use_wallclock_as_timestamps", "1", "-f", "pulse",
                       "-i", mic.use_default ? std::string("default") : mic.device->id, "-copyts",
                       "-af", "asetpts=PTS-NB_SAMPLES/SR/TB", "-c:a", "aac", "-b:a", "128k"},
                      // Sound is small: a fragment every quarter second loses little to a kill.
                      into_file(kPartFlags, parts.sound_file, "250000")}));
  return parts;
}

std::expected<std::unique_ptr<Recorder>, std::string> start_ffmpeg_recorder(
    shell::App& app, const RecordRequest& request, const std::filesystem::path& output,
    const MicChoice& mic) {
  auto program = find_ffmpeg(app);
  if (!program) return std::unexpected(program.error());
  util::debug_line(fmt::format("ffmpeg: {}", program->string()));

  // A relative path, or a name starting with "-", would be read as an option or a protocol.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(output, error);
  if (error)
    return std::unexpected(fmt::format("cannot start {}: {}", program->string(), error.message()));

  const char* display = std::getenv("DISPLAY");
  auto recorder = run_ffmpeg_recorder(ffmpeg_parts(*program, ffmpeg_geometry(request),
                                                   display && *display ? display : kDefaultDisplay,
                                                   mic, absolute, std::chrono::system_clock::now()),
                                      absolute);
  if (!recorder) {
    return std::unexpected(fmt::format("cannot start {}: {}", program->string(), recorder.error()));
  }
  return recorder;
}

}  // namespace brimlow::record
