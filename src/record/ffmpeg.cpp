#include "record/ffmpeg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process/child_process.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

namespace brimlow::record {
namespace {

constexpr std::string_view kNotFound =
    "Screen recording needs ffmpeg: install it, or enter its location under Settings → Recording.";
constexpr std::string_view kDefaultDisplay = ":0";
constexpr auto kPollInterval = std::chrono::milliseconds(50);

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

// Less free space than this when ffmpeg ended by itself: the disk was full.
constexpr std::uintmax_t kNearlyFull = 1 << 20;
// How often a watched ffmpeg is asked whether it still runs.
constexpr auto kWatchInterval = std::chrono::milliseconds(250);

class FfmpegRecorder final : public Recorder {
 public:
  FfmpegRecorder(std::unique_ptr<platform::Child> child, std::filesystem::path output)
      : child_(std::move(child)), output_(std::move(output)) {}
  ~FfmpegRecorder() override { end_watch(); }

  std::optional<std::string> stop() override {
    end_watch();
    std::lock_guard lock(mutex_);
    if (ended_early_) return early_cause();
    return stop_ffmpeg_child(*child_, kFfmpegQuitTimeout);
  }
  bool failed() const override {
    std::lock_guard lock(mutex_);
    return ended_early_;
  }

  // ffmpeg ends by itself when it cannot write (a full disk, a file size limit): a thread of
  // its own notices that before the user stops.
  void watch(std::function<void(const std::string&)> ended) override {
    std::lock_guard lock(mutex_);
    if (watcher_.joinable() || stopping_) return;
    watcher_ = std::thread([this, ended = std::move(ended)] {
      std::unique_lock lock(mutex_);
      while (!changed_.wait_for(lock, kWatchInterval, [&] { return stopping_; })) {
        if (child_->poll() != platform::ChildState::kExited) continue;
        ended_early_ = true;
        const std::string cause = early_cause();
        lock.unlock();
        ended(cause);
        return;
      }
    });
  }

 private:
  std::string early_cause() const {
    std::error_code error;
    if (!std::filesystem::exists(output_, error) && !error) {
      return fmt::format("ffmpeg stopped recording: No such file or directory: {}",
                         output_.string());
    }
    // ffmpeg's own words are not kept; a full disk is the common cause and can be seen.
    const auto space = std::filesystem::space(output_.parent_path(), error);
    if (!error && space.available < kNearlyFull) {
      return fmt::format("ffmpeg stopped recording: No space left on device: {}", output_.string());
    }
    return fmt::format("ffmpeg stopped recording into {}", output_.string());
  }
  void end_watch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  }

  std::unique_ptr<platform::Child> child_;
  std::filesystem::path output_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;     // guarded by mutex_
  bool ended_early_ = false;  // guarded by mutex_
  std::thread watcher_;
};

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

std::vector<std::string> ffmpeg_arguments(const FfmpegGeometry& geometry, std::string_view display,
                                          const MicChoice& mic,
                                          const std::filesystem::path& output) {
  std::vector<std::string> args{
      "-hide_banner", "-loglevel",
      "error",        "-y",
      "-f",           "x11grab",
      "-framerate",   "30",
      "-grab_x",      std::to_string(geometry.x),
      "-grab_y",      std::to_string(geometry.y),
      "-video_size",  fmt::format("{}x{}", geometry.width, geometry.height),
      "-i",           std::string(display),
  };
  if (mic.device) {
    // PulseAudio names a source by its id; "default" follows the system's choice.
    args.insert(args.end(), {"-thread_queue_size", "1024", "-f", "pulse", "-i",
                             mic.use_default ? std::string("default") : mic.device->id});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  if (mic.device) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  // A fragment of the file a second, each on the disk at once: a crash keeps all but about the
  // last second, and the stop appends an index instead of rewriting the whole file.
  args.insert(args.end(),
              {"-flush_packets", "1", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
               "-frag_duration", "1000000", output.string()});
  return args;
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
  platform::ChildCommand command;
  command.program = *program;
  command.args = ffmpeg_arguments(ffmpeg_geometry(request),
                                  display && *display ? display : kDefaultDisplay, mic, absolute);
  command.out =
      util::debug_enabled() ? platform::ChildOutput::kInherit : platform::ChildOutput::kDiscard;
  command.err =
      util::debug_enabled() ? platform::ChildOutput::kInherit : platform::ChildOutput::kDiscard;
  auto child = platform::spawn_child(command);
  if (!child) {
    return std::unexpected(fmt::format("cannot start {}: {}", program->string(), child.error()));
  }
  return std::unique_ptr<Recorder>(
      std::make_unique<FfmpegRecorder>(std::move(*child), std::move(absolute)));
}

std::optional<std::string> stop_ffmpeg_child(platform::Child& child,
                                             std::chrono::milliseconds timeout) {
  // A child that already ended gives a write error, which changes nothing here.
  (void)child.write_input("q\n");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::ChildState state = child.poll();
  while (state == platform::ChildState::kRunning && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    state = child.poll();
  }
  if (state == platform::ChildState::kExited) {
    child.close_input();
    return std::nullopt;
  }
  child.kill_and_wait();
  return std::string("the encoder did not exit and was killed");
}

}  // namespace brimlow::record
