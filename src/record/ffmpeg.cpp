#include "record/ffmpeg.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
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

// Less free space than this when ffmpeg ended by itself: the disk was full.
constexpr std::uintmax_t kNearlyFull = 1 << 20;
// How long the watcher waits for ffmpeg's output before it looks at the child and the file again:
// a failure is noticed within this and the finish's own time.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// ffmpeg's error lines kept for a failure's text.
constexpr std::size_t kErrorLinesKept = 3;
// After the stop, ffmpeg drains its encoder: x264's look-ahead, B-frames and frame threads hold
// up to about 30 frames at "veryfast" on 8 cores; twice that, at the rate it was last encoding,
// plus a fixed allowance for writing the index.
constexpr double kFlushFrames = 60;
constexpr double kSlowestRate = 0.5;  // frames per second assumed when none was measured
constexpr auto kMaxQuitWait = std::chrono::seconds(120);
constexpr auto kKillWait = std::chrono::seconds(5);
// ffmpeg finishes a 1080p file within about 0.3 s of SIGTERM on a busy machine.
constexpr auto kEndGrace = std::chrono::milliseconds(700);
// A recording with less video than this share of the time recorded, and short by more than the
// allowance, failed: ffmpeg needs a few tenths of a second to start grabbing, which is not a fault.
constexpr double kVideoShare = 0.8;
constexpr double kStartAllowance = 0.5;

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The last lines ffmpeg wrote on its error output, for a failure's text.
class ErrorLines {
 public:
  void add(std::string_view text) {
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        push();
      } else {
        partial_ += c;
      }
    }
  }
  std::string joined() const {
    std::string text;
    for (const auto& line : lines_) text += (text.empty() ? "" : " / ") + line;
    if (!partial_.empty()) text += (text.empty() ? "" : " / ") + partial_;
    return text;
  }

 private:
  void push() {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    if (lines_.size() > kErrorLinesKept) lines_.pop_front();
  }
  std::deque<std::string> lines_;
  std::string partial_;
};

// ffmpeg's "-progress" blocks: key=value lines, each block ending with "progress=...".
struct Progress {
  std::uint64_t frames = 0;
  double out_seconds = 0;
  double rate = 0;  // frames encoded per second, over the last two blocks
  std::chrono::steady_clock::time_point at{};
};

class ProgressReader {
 public:
  // True when a block ended: `current` holds its figures.
  void add(std::string_view text, Progress& current) {
    for (char c : text) {
      if (c != '\n') {
        line_ += c;
        continue;
      }
      take(line_, current);
      line_.clear();
    }
  }

 private:
  void take(std::string_view line, Progress& current) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "frame") {
      frames_ = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "out_time_us") {
      out_us_ = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "progress") {
      const auto now = std::chrono::steady_clock::now();
      Progress next;
      next.frames = frames_;
      next.out_seconds = out_us_ > 0 ? static_cast<double>(out_us_) / 1e6 : 0.0;
      next.at = now;
      next.rate = current.rate;
      if (current.at != std::chrono::steady_clock::time_point{} && now > current.at &&
          frames_ >= current.frames) {
        next.rate = static_cast<double>(frames_ - current.frames) / seconds_between(current.at, now);
      }
      current = next;
    }
  }
  std::string line_;
  std::uint64_t frames_ = 0;
  std::int64_t out_us_ = 0;
};

// An ffmpeg child recording into `output`. One watcher thread reads its progress and error
// output (a pipe nobody reads would stall ffmpeg), notices when it ends by itself or its file's
// folder goes, and reaps it. The stop asks ffmpeg to finish, waits as long as its encoder's
// backlog needs, then checks how much video the file holds.
class FfmpegRecorder final : public Recorder {
 public:
  FfmpegRecorder(std::unique_ptr<platform::Child> child, std::filesystem::path output,
                 std::chrono::milliseconds quit_wait)
      : child_(std::move(child)),
        output_(std::move(output)),
        quit_wait_(quit_wait),
        started_(std::chrono::steady_clock::now()) {}
  ~FfmpegRecorder() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      kill_ = true;
    }
    if (watcher_.joinable()) watcher_.join();
  }

  std::expected<void, std::string> start_watcher() {
    try {
      watcher_ = std::thread([this] { watch_child(); });
      return {};
    } catch (const std::system_error& error) {
      child_->kill_and_wait();
      return std::unexpected(fmt::format("cannot watch ffmpeg: {}", error.what()));
    }
  }

  std::optional<platform::ProcessId> writer() const override { return child_->id(); }

  std::optional<std::string> stop() override {
    const auto asked = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    const double recorded = seconds_between(started_, asked);
    const bool was_ended = exited_;
    stopping_ = true;
    // SIGINT, not "q": ffmpeg reads its input only every tenth of a second.
    if (!exited_) child_->signal(SIGINT);
    const auto wait = quit_wait(progress_);
    const bool on_time = changed_.wait_for(lock, wait, [&] { return exited_; });
    if (!on_time) {
      kill_ = true;
      changed_.wait_for(lock, kKillWait, [&] { return exited_; });
    }
    const auto done = std::chrono::steady_clock::now();
    const std::string lines = errors_.joined();
    const std::optional<std::string> early = early_cause_;
    lock.unlock();
    if (watcher_.joinable()) watcher_.join();
    util::debug_line(fmt::format("ffmpeg ended {:.0f} ms after the stop ({})",
                                 seconds_between(asked, done) * 1000, child_->ending()));

    std::vector<std::string> notes;
    if (!on_time && !was_ended) {
      notes.push_back(fmt::format("ffmpeg did not finish within {:.1f} s of the stop and was killed",
                                  std::chrono::duration<double>(wait).count()));
      // Its last fragment may be cut off mid-way.
      if (auto kept = platform::keep_interrupted_mp4(output_); !kept) {
        util::debug_line(fmt::format("ffmpeg's file after the kill: {}", kept.error()));
      }
    }
    if (early) {
      failed_ = true;
      return *early;
    }
    std::error_code error;
    if (std::filesystem::file_size(output_, error) == 0 || error) {
      notes.insert(notes.begin(),
                   fmt::format("ffmpeg wrote nothing in {:.1f} s{}", recorded, with_lines(lines)));
      failed_ = true;
      return join(notes);
    }
    auto content = platform::probe_video(output_);
    const double video = content ? content->seconds : 0.0;
    util::debug_line(fmt::format("ffmpeg wrote {:.2f} s of video ({} frames) in {:.2f} s", video,
                                 content ? content->frames : 0, recorded));
    if (!content || content->frames == 0) {
      notes.insert(notes.begin(), fmt::format("ffmpeg wrote no video in {:.1f} s{}", recorded,
                                              with_lines(lines)));
      failed_ = true;
    } else if (video < kVideoShare * recorded && recorded - video > kStartAllowance) {
      notes.insert(notes.begin(), fmt::format("ffmpeg wrote only {:.1f} s of {:.1f} s{}", video,
                                              recorded, with_lines(lines)));
      failed_ = true;
    }
    if (notes.empty()) return std::nullopt;
    return join(notes);
  }
  bool failed() const override { return failed_; }

  void watch(std::function<void(const std::string&)> ended) override {
    std::optional<std::string> cause;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (early_cause_) {
        cause = early_cause_;
      } else {
        ended_ = std::move(ended);
      }
    }
    if (cause) ended(*cause);
  }

 private:
  static std::string with_lines(const std::string& lines) {
    return lines.empty() ? std::string() : ": " + lines;
  }
  static std::string join(const std::vector<std::string>& notes) {
    std::string text;
    for (const auto& note : notes) text += (text.empty() ? "" : "; ") + note;
    return text;
  }
  std::chrono::milliseconds quit_wait(const Progress& progress) const {
    // Nothing encoded yet: nothing waits in the encoder.
    if (progress.frames == 0) return quit_wait_;
    const double rate = std::max(progress.rate, kSlowestRate);
    const auto backlog = std::chrono::milliseconds(static_cast<std::int64_t>(kFlushFrames / rate * 1000));
    return std::min<std::chrono::milliseconds>(quit_wait_ + backlog, kMaxQuitWait);
  }

  // Why ffmpeg ended by itself: its own words when it gave any, else what can be seen.
  std::string early_cause(const std::string& lines) const {
    const std::string folder = output_.parent_path().string();
    std::error_code error;
    if (!std::filesystem::exists(output_.parent_path(), error) && !error) {
      return fmt::format("the save folder {} was removed while recording", folder);
    }
    if (!std::filesystem::exists(output_, error) && !error) {
      return fmt::format("the file {} was removed while recording", output_.string());
    }
    std::string detail = lines;
    if (detail.empty()) {
      const auto space = std::filesystem::space(output_.parent_path(), error);
      if (!error && space.available < kNearlyFull) {
        detail = "No space left on device";
      } else if (const int signal = child_->end_signal(); signal != 0) {
        detail = child_->ending();
      } else {
        detail = child_->ending();
      }
    }
    return fmt::format("ffmpeg stopped recording into {}: {}", output_.string(), detail);
  }

  // The watcher thread's body: the only reader of the child's outputs and its only reaper.
  void watch_child() {
    ProgressReader reader;
    while (true) {
      const platform::ChildText text = child_->read_output(kWatchInterval);
      bool exited = false;
      bool kill = false;
      std::optional<std::string> cause;
      std::function<void(const std::string&)> ended;
      {
        std::lock_guard lock(mutex_);
        reader.add(text.out, progress_);
        errors_.add(text.err);
        if (util::debug_enabled()) {
          std::string_view rest = text.err;
          while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            if (end > 0) util::write_diagnostic("[ffmpeg] ", rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
          }
        }
        kill = kill_;
      }
      if (kill) child_->kill_and_wait();
      exited = child_->poll() == platform::ChildState::kExited;
      if (exited && (text.out_open || text.err_open)) {
        // Its last words are still in the pipes.
        for (int i = 0; i < 20; ++i) {
          const platform::ChildText rest = child_->read_output(std::chrono::milliseconds(50));
          std::lock_guard lock(mutex_);
          reader.add(rest.out, progress_);
          errors_.add(rest.err);
          if (!rest.out_open && !rest.err_open) break;
        }
      }
      {
        std::lock_guard lock(mutex_);
        if (!stopping_ && !early_cause_) {
          std::error_code error;
          const bool gone = !std::filesystem::exists(output_, error) && !error;
          if (exited || gone) {
            early_cause_ = early_cause(errors_.joined());
            cause = early_cause_;
            ended = std::move(ended_);
            // Recording on into a removed file records nothing anyone can keep.
            if (!exited) child_->signal(SIGINT);
          }
        }
        exited_ = exited;
      }
      if (exited) changed_.notify_all();
      if (cause && ended) ended(*cause);
      if (exited) return;
    }
  }

  std::unique_ptr<platform::Child> child_;
  const std::filesystem::path output_;
  const std::chrono::milliseconds quit_wait_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                   // guarded by mutex_
  bool kill_ = false;                       // guarded by mutex_
  bool exited_ = false;                     // guarded by mutex_
  std::optional<std::string> early_cause_;  // guarded by mutex_
  std::function<void(const std::string&)> ended_;  // guarded by mutex_
  Progress progress_;                       // guarded by mutex_
  ErrorLines errors_;                       // guarded by mutex_
  bool failed_ = false;                     // set by stop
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
                                          const MicChoice& mic, const std::filesystem::path& output,
                                          std::chrono::system_clock::time_point started) {
  // Both inputs stamp what they read with the wall clock. ffmpeg would move each input's first
  // stamp to 0 on its own, so a source that starts later than the screen grab would have its
  // sound pulled early by the difference (0.1 to 1.5 s, changing from one start to the next).
  // Keeping the stamps (-copyts), counted from one instant, keeps them on one clock.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
  const std::string clock_offset =
      fmt::format("-{}.{:06}", since_epoch / 1000000, since_epoch % 1000000);
  // Progress on standard output (frames encoded, time written) and errors only on standard error:
  // the recorder reads both.
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostats",
                                "-progress",    "pipe:1",    "-y"};
  if (mic.device) args.insert(args.end(), {"-itsoffset", clock_offset});
  args.insert(args.end(), {
                              "-f",          "x11grab",
                              "-framerate",  "30",
                              "-grab_x",     std::to_string(geometry.x),
                              "-grab_y",     std::to_string(geometry.y),
                              "-video_size", fmt::format("{}x{}", geometry.width, geometry.height),
                              "-i",          std::string(display),
                          });
  if (mic.device) {
    // PulseAudio names a source by its id; "default" follows the system's choice. Packets of
    // 20 ms (3840 bytes of 48 kHz stereo) give the sound's stamps fine steps.
    args.insert(args.end(), {"-itsoffset", clock_offset, "-thread_queue_size", "1024",
                             "-fragment_size", "3840", "-f", "pulse", "-i",
                             mic.use_default ? std::string("default") : mic.device->id});
    // The resampler follows the stamps: a source that delivers late or in bursts gets silence
    // or a slight stretch instead of sliding against the picture.
    args.insert(args.end(), {"-copyts", "-af", "aresample=async=1000"});
  }
  // No look-ahead or B-frames: the encoder holds a frame or two instead of about 25. ffmpeg drops
  // the sound still queued for muxing when told to stop, which behind a deep encoder was the
  // last 0.8 s; and the stop, or a kill, leaves no backlog to flush.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                           "-pix_fmt", "yuv420p"});
  if (mic.device) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  // A fragment of the file a second, each on the disk at once: a crash keeps all but about the
  // last second, and the stop appends an index instead of rewriting the whole file. With sound,
  // the header waits for the first fragment so that it can say where each track starts (an
  // empty header would start both at 0 and undo the common clock).
  args.insert(args.end(),
              {"-flush_packets", "1", "-movflags",
               mic.device ? "frag_keyframe+delay_moov+default_base_moof"
                          : "frag_keyframe+empty_moov+default_base_moof",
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
  command.args =
      ffmpeg_arguments(ffmpeg_geometry(request), display && *display ? display : kDefaultDisplay,
                       mic, absolute, std::chrono::system_clock::now());
  auto recorder = run_ffmpeg_recorder(std::move(command), absolute);
  if (!recorder) {
    return std::unexpected(fmt::format("cannot start {}: {}", program->string(), recorder.error()));
  }
  return recorder;
}

std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    platform::ChildCommand command, const std::filesystem::path& output,
    std::chrono::milliseconds quit_wait) {
  command.out = platform::ChildOutput::kPipe;
  command.err = platform::ChildOutput::kPipe;
  // ffmpeg finishes its file on SIGTERM: a program that dies leaves a file that plays. One that
  // cannot finish (stuck opening a sound source that delivers nothing, or far behind) is killed
  // soon after: its file keeps all but the last fragment.
  command.end_signal = SIGTERM;
  command.end_grace = kEndGrace;
  auto child = platform::spawn_child(command);
  if (!child) return std::unexpected(child.error());
  auto recorder = std::make_unique<FfmpegRecorder>(std::move(*child), output, quit_wait);
  if (auto watched = recorder->start_watcher(); !watched) return std::unexpected(watched.error());
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace brimlow::record
