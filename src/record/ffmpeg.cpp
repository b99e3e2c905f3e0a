#include "record/ffmpeg.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <fstream>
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
// How long the watcher waits for ffmpeg's output before it looks at the child and the file again.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// ffmpeg's error lines kept for a failure's text, after the first.
constexpr std::size_t kErrorLinesKept = 3;
// After the stop, ffmpeg drains its encoder: with no look-ahead it holds a frame or two; twice
// a generous backlog at the rate it was last encoding, plus a fixed allowance for the index.
constexpr double kFlushFrames = 60;
constexpr double kSlowestRate = 0.5;  // frames per second assumed when none was measured
constexpr auto kMaxQuitWait = std::chrono::seconds(120);
// A child told to die that has not within this cannot be ended (a hung network folder).
constexpr auto kKillWait = std::chrono::seconds(5);
// When the program dies, its ffmpeg finishes the file as long as it makes progress; it is killed
// after this long without any, or at the limit (the time a Quit gives a recording to finish).
constexpr auto kEndStall = std::chrono::seconds(2);
constexpr auto kEndLimit = std::chrono::seconds(20);
// ffmpeg's output is let to catch up with the stop instant within 3 pictures.
constexpr double kEndTolerance = 0.1;
// An ffmpeg that did not start when it was stopped is given this long to end by itself (and say
// why) before it is killed.
constexpr auto kNoStartQuitWait = std::chrono::seconds(1);
// A recording with less video than this share of the time recorded, and short by more than the
// allowance, lost picture: kept, and the user is told.
constexpr double kVideoShare = 0.8;
constexpr double kShortAllowance = 0.5;

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ffmpeg's error output: its first error line (the cause; a later line is often a consequence,
// or "Last message repeated N times") and the last few.
class ErrorLines {
 public:
  // Answers the complete lines that arrived.
  std::vector<std::string> add(std::string_view text) {
    std::vector<std::string> complete;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        if (!partial_.empty()) complete.push_back(push());
      } else if (partial_.size() < kLineLimit) {
        partial_ += c;
      }
    }
    return complete;
  }
  std::string joined() const {
    std::vector<std::string> shown;
    if (first_) shown.push_back(*first_);
    for (const auto& line : lines_) {
      if (!first_ || line != *first_) shown.push_back(line);
    }
    if (!partial_.empty()) shown.push_back(partial_);
    std::string text;
    for (const auto& line : shown) text += (text.empty() ? "" : " / ") + line;
    return text;
  }
  const std::optional<std::string>& first() const { return first_; }

 private:
  static constexpr std::size_t kLineLimit = 2000;
  std::string push() {
    std::string line = std::move(partial_);
    partial_.clear();
    if (!line.starts_with("Last message repeated")) {
      if (!first_) first_ = line;
      lines_.push_back(line);
      if (lines_.size() > kErrorLinesKept) lines_.pop_front();
    }
    return line;
  }
  std::optional<std::string> first_;
  std::deque<std::string> lines_;
  std::string partial_;
};

// An error line that says the file cannot be written: the recording is over, whatever ffmpeg
// does next. Only lines about the output count: an input's error (a grab, the microphone) may
// pass.
bool is_output_error(std::string_view line, const std::filesystem::path& output) {
  if (line.find(output.string()) != std::string_view::npos) return true;
  for (std::string_view words :
       {"[mp4 @", "[mov @", "Error writing", "Error muxing", "av_interleaved_write_frame"}) {
    if (line.find(words) != std::string_view::npos) return true;
  }
  return false;
}

constexpr double kFrameRate = 30;
double seconds_of(std::uint64_t frames) { return static_cast<double>(frames) / kFrameRate; }

// ffmpeg's "-progress" blocks: key=value lines, each block ending with "progress=...".
struct Progress {
  std::uint64_t frames = 0;
  double rate = 0;         // frames encoded per second, over the last two blocks
  Clock::time_point at{};
  Clock::time_point first_frame{};  // about when the first picture was grabbed; epoch: none yet
  Clock::time_point moved{};        // when the picture count last grew
  Clock::duration longest_still{};  // the longest the picture count stood still
  bool has_frame() const { return first_frame != Clock::time_point{}; }
};

class ProgressReader {
 public:
  // True when a block ended: `current` holds its figures.
  bool add(std::string_view text, Progress& current) {
    bool ended = false;
    for (char c : text) {
      if (c != '\n') {
        if (line_.size() < 200) line_ += c;
        continue;
      }
      ended = take(line_, current) || ended;
      line_.clear();
    }
    return ended;
  }

 private:
  bool take(std::string_view line, Progress& current) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "frame") {
      frames_ = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "progress") {
      const auto now = Clock::now();
      Progress next = current;
      next.frames = frames_;
      next.at = now;
      if (current.at != Clock::time_point{} && now > current.at && frames_ >= current.frames) {
        next.rate = static_cast<double>(frames_ - current.frames) / seconds_between(current.at, now);
      }
      if (frames_ > current.frames) {
        if (current.has_frame()) next.longest_still = std::max(next.longest_still, now - current.moved);
        next.moved = now;
      }
      if (frames_ > 0) {
        // ffmpeg keeps 30 pictures a second (it repeats one where the grab came late), so the
        // pictures so far span frames / 30 s, ending at the latest now: the first came at the
        // latest that long ago. The earliest such instant is the closest, from a block when
        // nothing waited in ffmpeg; the first blocks may come seconds late, after a stall.
        const auto first = now - std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds_of(frames_)));
        if (!current.has_frame() || first < current.first_frame) next.first_frame = first;
      }
      current = next;
      return true;
    }
    return false;
  }
  std::string line_;
  std::uint64_t frames_ = 0;
};

// What the recorder and its watcher thread share. The watcher holds it too, so that a watcher
// left behind by a stop that could not end ffmpeg outlives the recorder safely.
struct Watched {
  Watched(std::unique_ptr<platform::Child> child, std::filesystem::path output)
      : child(std::move(child)), output(std::move(output)), started(Clock::now()) {}
  const std::unique_ptr<platform::Child> child;
  const std::filesystem::path output;
  const Clock::time_point started;
  std::mutex mutex;
  std::condition_variable changed;  // a progress block came, ffmpeg ended, a cause was found
  bool stopping = false;                             // guarded by mutex
  bool kill = false;                                 // guarded by mutex
  bool exited = false;                               // guarded by mutex
  std::optional<std::string> early_cause;            // guarded by mutex
  std::function<void(const std::string&)> ended;     // guarded by mutex
  Progress progress;                                 // guarded by mutex
  ErrorLines errors;                                 // guarded by mutex
};

// Why the recording ended before a stop, cause first: what can be seen of the folder and the
// file, else ffmpeg's first error line, else how it ended.
std::string early_cause(const Watched& w, const std::string& detail_line) {
  const std::string folder = w.output.parent_path().string();
  std::error_code error;
  if (!std::filesystem::exists(w.output.parent_path(), error) && !error) {
    return fmt::format("the save folder {} was removed while recording", folder);
  }
  if (!std::filesystem::exists(w.output, error) && !error) {
    return fmt::format("the file {} was removed while recording", w.output.string());
  }
  std::string detail = detail_line;
  if (detail.empty()) {
    const auto space = std::filesystem::space(w.output.parent_path(), error);
    detail = !error && space.available < kNearlyFull ? "No space left on device"
                                                      : w.child->ending();
  }
  return fmt::format("ffmpeg stopped recording into {}: {}", w.output.string(), detail);
}

// The watcher thread's body: the only reader of the child's outputs and its only reaper. It
// notices when ffmpeg ends by itself, fails to write, stalls, or its file or folder goes.
void watch_child(const std::shared_ptr<Watched>& w, const FfmpegLimits& limits) {
  ProgressReader reader;
  bool killed = false;
  while (true) {
    const platform::ChildText text = w->child->read_output(kWatchInterval);
    bool kill = false;
    bool block = false;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(w->mutex);
      block = reader.add(text.out, w->progress);
      lines = w->errors.add(text.err);
      kill = w->kill;
    }
    for (const auto& line : lines) util::debug_line("[ffmpeg] " + line);
    if (kill && !killed) {
      // Not waited for here: an ffmpeg in an uninterruptible wait would hold this thread.
      w->child->signal(SIGKILL);
      killed = true;
    }
    const bool exited = w->child->poll() == platform::ChildState::kExited;
    if (exited && (text.out_open || text.err_open)) {
      // Its last words are still in the pipes.
      for (int i = 0; i < 20; ++i) {
        const platform::ChildText rest = w->child->read_output(std::chrono::milliseconds(50));
        std::lock_guard lock(w->mutex);
        reader.add(rest.out, w->progress);
        w->errors.add(rest.err);
        if (!rest.out_open && !rest.err_open) break;
      }
    }
    // The disk is looked at without the lock: a hung network folder must not hold the stop.
    std::error_code error;
    const bool gone = !std::filesystem::exists(w->output, error) && !error;
    enum class Why { kNone, kEnded, kOutput, kNoStart, kStall } why = Why::kNone;
    std::string detail;
    {
      std::lock_guard lock(w->mutex);
      if (!w->stopping && !w->early_cause) {
        const auto now = Clock::now();
        detail = w->errors.first().value_or("");
        if (exited || gone) {
          why = Why::kEnded;
        } else if (auto output_error = std::find_if(
                       lines.begin(), lines.end(),
                       [&](const std::string& line) { return is_output_error(line, w->output); });
                   output_error != lines.end()) {
          why = Why::kOutput;
          detail = *output_error;
        } else if (!w->progress.has_frame() && now - w->started >= limits.first_frame) {
          why = Why::kNoStart;
        } else if (w->progress.has_frame() && now - w->progress.moved >= limits.stall) {
          why = Why::kStall;
        }
      }
    }
    std::optional<std::string> found;
    switch (why) {
      case Why::kNone: break;
      case Why::kEnded:
      case Why::kOutput: found = early_cause(*w, detail); break;
      case Why::kNoStart:
        found = fmt::format("ffmpeg did not start recording within {:.1f} s{}",
                            std::chrono::duration<double>(limits.first_frame).count(),
                            detail.empty() ? std::string() : ": " + detail);
        break;
      case Why::kStall:
        found = fmt::format("ffmpeg recorded no picture for {:.1f} s{}",
                            std::chrono::duration<double>(limits.stall).count(),
                            detail.empty() ? std::string() : ": " + detail);
        break;
    }
    std::optional<std::string> cause;
    std::function<void(const std::string&)> ended;
    {
      std::lock_guard lock(w->mutex);
      // A stop may have come meanwhile: then it is the stop's to say.
      if (found && !w->stopping && !w->early_cause) {
        w->early_cause = found;
        cause = found;
        ended = std::move(w->ended);
        // It finishes what it has: the file keeps what was written.
        if (!exited) w->child->signal(SIGINT);
      }
      w->exited = exited;
    }
    if (exited || block || cause) w->changed.notify_all();
    if (cause && ended) ended(*cause);
    if (exited) return;
  }
}

// An ffmpeg child recording into `output`, and the watcher thread that reads its progress and
// error output (a pipe nobody reads would stall ffmpeg). The stop lets ffmpeg catch up with the
// stop instant, asks it to finish, waits as long as its encoder's backlog needs, then checks how
// much video the file holds.
class FfmpegRecorder final : public Recorder {
 public:
  FfmpegRecorder(std::unique_ptr<platform::Child> child, std::filesystem::path output,
                 const FfmpegLimits& limits)
      : w_(std::make_shared<Watched>(std::move(child), std::move(output))), limits_(limits) {}
  ~FfmpegRecorder() override {
    // Stopped already (its watcher joined or left to end with ffmpeg), or never watched.
    if (!watcher_.joinable()) return;
    std::unique_lock lock(w_->mutex);
    w_->stopping = true;
    w_->kill = true;
    const bool ended = w_->changed.wait_for(lock, kKillWait, [&] { return w_->exited; });
    lock.unlock();
    end_watcher(ended);
  }

  std::expected<void, std::string> start_watcher() {
    try {
      watcher_ = std::thread([w = w_, limits = limits_] { watch_child(w, limits); });
      return {};
    } catch (const std::system_error& error) {
      w_->child->kill_and_wait();
      return std::unexpected(fmt::format("cannot watch ffmpeg: {}", error.what()));
    }
  }

  std::optional<platform::ProcessId> writer() const override { return w_->child->id(); }

  std::optional<std::string> stop() override {
    const auto asked = Clock::now();
    std::unique_lock lock(w_->mutex);
    const bool was_ended = w_->exited;
    w_->stopping = true;
    auto done_or_failed = [&] { return w_->exited || w_->early_cause.has_value(); };
    // A stop before the first picture waits for it: a file of no picture does not play.
    if (!w_->progress.has_frame() && !done_or_failed()) {
      const auto until =
          std::min(w_->started + limits_.first_frame, asked + limits_.stop_first_frame);
      w_->changed.wait_until(lock, until, [&] { return w_->progress.has_frame() || done_or_failed(); });
    }
    if (!w_->progress.has_frame() && !done_or_failed()) {
      // It did not start recording. Asked to end first, so that it can say why.
      w_->child->signal(SIGINT);
      bool ended = w_->changed.wait_for(lock, kNoStartQuitWait, [&] { return w_->exited; });
      if (!ended) {
        w_->kill = true;
        ended = w_->changed.wait_for(lock, kKillWait, [&] { return w_->exited; });
      }
      // Its first picture may have come meanwhile: then what it wrote is a recording.
      if (!w_->progress.has_frame()) {
        const std::string lines = w_->errors.joined();
        lock.unlock();
        end_watcher(ended);
        failed_ = true;
        still_writing_ = !ended;
        if (ended) remove_without_picture();
        return fmt::format("ffmpeg had not started recording when it was stopped, {:.1f} s after "
                           "it was started{}",
                           seconds_between(w_->started, asked), with_lines(lines));
      }
    }
    // The picture reaches the stop instant (or it was stopped before its first picture).
    if (w_->progress.has_frame() && !done_or_failed()) {
      w_->changed.wait_for(lock, limits_.catch_up, [&] {
        const double wanted =
            seconds_between(w_->progress.first_frame, asked) - kEndTolerance;
        return seconds_of(w_->progress.frames) >= wanted || done_or_failed();
      });
    }
    const auto signalled = Clock::now();
    // SIGINT, not "q": ffmpeg reads its input only every tenth of a second.
    if (!w_->exited) w_->child->signal(SIGINT);
    const auto wait = quit_wait(w_->progress);
    const bool on_time = w_->changed.wait_for(lock, wait, [&] { return w_->exited; });
    bool ended = on_time;
    if (!on_time) {
      w_->kill = true;
      ended = w_->changed.wait_for(lock, kKillWait, [&] { return w_->exited; });
    }
    const auto done = Clock::now();
    const Clock::time_point from =
        w_->progress.has_frame() ? std::min(w_->progress.first_frame, asked) : w_->started;
    const double recorded = seconds_between(from, asked);
    const std::string lines = w_->errors.joined();
    const std::optional<std::string> early = w_->early_cause;
    const auto longest_still = w_->progress.longest_still;
    lock.unlock();
    end_watcher(ended);
    util::debug_line(fmt::format("ffmpeg ended {:.0f} ms after the stop, {:.0f} ms after its "
                                 "stop signal ({}); its picture count stood still for {:.0f} ms "
                                 "at most",
                                 seconds_between(asked, done) * 1000,
                                 seconds_between(signalled, done) * 1000,
                                 ended ? w_->child->ending() : "still running",
                                 std::chrono::duration<double, std::milli>(longest_still).count()));

    std::vector<std::string> notes;
    if (!ended) {
      still_writing_ = true;
      failed_ = true;
      notes.push_back(fmt::format("ffmpeg (process {}) did not end when it was killed; its file "
                                  "is left as it is",
                                  w_->child->pid()));
    } else if (!on_time && !was_ended) {
      notes.push_back(fmt::format("ffmpeg did not finish within {:.1f} s of the stop and was killed",
                                  std::chrono::duration<double>(wait).count()));
      // Its last fragment may be cut off mid-way.
      if (auto kept = platform::keep_interrupted_mp4(w_->output); !kept) {
        util::debug_line(fmt::format("ffmpeg's file after the kill: {}", kept.error()));
      }
    }
    if (early) {
      failed_ = true;
      notes.insert(notes.begin(), *early);
      // A file that never got a picture does not play; what has one is kept.
      if (ended) remove_without_picture();
      return join(notes);
    }
    if (!ended) return join(notes);
    std::error_code error;
    if (std::filesystem::file_size(w_->output, error) == 0 || error) {
      notes.insert(notes.begin(),
                   fmt::format("ffmpeg wrote nothing in {:.1f} s{}", recorded, with_lines(lines)));
      failed_ = true;
      return join(notes);
    }
    auto content = platform::probe_video(w_->output);
    const double video = content ? content->seconds : 0.0;
    util::debug_line(fmt::format("ffmpeg wrote {:.2f} s of video ({} frames) in {:.2f} s", video,
                                 content ? content->frames : 0, recorded));
    if (!content || content->frames == 0) {
      // A file of no picture does not play: nothing to keep. One that could not be looked at
      // (out of files, no access) is kept.
      if (content || readable(w_->output)) std::filesystem::remove(w_->output, error);
      notes.insert(notes.begin(), fmt::format("ffmpeg wrote no video in {:.1f} s{}", recorded,
                                              with_lines(lines)));
      failed_ = true;
    } else if (video < kVideoShare * recorded && recorded - video > kShortAllowance) {
      // It plays: kept as the recording, and the user hears what is missing.
      notes.insert(notes.begin(),
                   fmt::format("ffmpeg wrote only {:.1f} s of the {:.1f} s recorded{}", video,
                               recorded, with_lines(lines)));
    }
    if (notes.empty()) return std::nullopt;
    return join(notes);
  }
  bool failed() const override { return failed_; }
  bool still_writing() const override { return still_writing_; }

  void watch(std::function<void(const std::string&)> ended) override {
    std::optional<std::string> cause;
    {
      std::lock_guard lock(w_->mutex);
      if (w_->stopping) return;
      if (w_->early_cause) {
        cause = w_->early_cause;
      } else {
        w_->ended = std::move(ended);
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
  // Removes the file when it holds no picture: as read, or, when it could not be looked at,
  // because ffmpeg never reported one.
  void remove_without_picture() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(w_->output, error);
    if (error) return;
    if (size > 0) {
      const auto content = platform::probe_video(w_->output);
      if (content ? content->frames > 0 : w_->progress.has_frame() || !readable(w_->output)) {
        return;
      }
    }
    std::filesystem::remove(w_->output, error);
  }
  // The file opens and gives its first byte: a probe that failed on it failed on what it holds.
  static bool readable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return in && in.peek() != std::ifstream::traits_type::eof();
  }
  // Joins the watcher once ffmpeg has ended; else leaves it to end with ffmpeg, holding what it
  // shares, so that the stop always returns.
  void end_watcher(bool ended) {
    if (!watcher_.joinable()) return;
    if (ended) {
      watcher_.join();
    } else {
      util::write_diagnostic("[record] ", fmt::format("ffmpeg (process {}) could not be ended",
                                                      w_->child->pid()));
      watcher_.detach();
    }
  }
  std::chrono::milliseconds quit_wait(const Progress& progress) const {
    // Nothing encoded yet: nothing waits in the encoder.
    if (progress.frames == 0) return limits_.quit_wait;
    const double rate = std::max(progress.rate, kSlowestRate);
    const auto backlog = std::chrono::milliseconds(static_cast<std::int64_t>(kFlushFrames / rate * 1000));
    return std::min<std::chrono::milliseconds>(limits_.quit_wait + backlog, kMaxQuitWait);
  }

  const std::shared_ptr<Watched> w_;
  const FfmpegLimits limits_;
  bool failed_ = false;         // set by stop
  bool still_writing_ = false;  // set by stop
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
  // A block every tenth of a second: the stop waits for the picture to reach its instant by them.
  std::vector<std::string> args{"-hide_banner", "-loglevel",    "error",  "-nostats",
                                "-stats_period", "0.1",        "-progress", "pipe:1", "-y"};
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
    // What a source hands over at once when it opens is stamped before ffmpeg started, seconds
    // before the first picture: it is not part of the recording.
    args.insert(args.end(), {"-copyts", "-af", "aresample=async=1000,atrim=start=0"});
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
    FfmpegLimits limits) {
  command.out = platform::ChildOutput::kPipe;
  command.err = platform::ChildOutput::kPipe;
  // ffmpeg finishes its file on SIGTERM: a program that dies leaves a file that plays. One that
  // cannot finish (stuck opening a sound source that delivers nothing) is killed once it makes no
  // more progress: its file keeps all but the last fragment.
  command.end_signal = SIGTERM;
  command.end_stall = kEndStall;
  command.end_limit = kEndLimit;
  command.end_progress_file = output;
  auto child = platform::spawn_child(command);
  if (!child) return std::unexpected(child.error());
  auto recorder = std::make_unique<FfmpegRecorder>(std::move(*child), output, limits);
  if (auto watched = recorder->start_watcher(); !watched) return std::unexpected(watched.error());
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace brimlow::record
