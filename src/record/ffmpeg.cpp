#include "record/ffmpeg.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "platform/x_clients/x_clients.hpp"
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
// How long a watcher waits for its ffmpeg's output before it looks at the child and the file.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// ffmpeg's error lines kept for a failure's text, after the first.
constexpr std::size_t kErrorLinesKept = 3;
// Less CPU time than this since the last look is no sign of work: a stuck ffmpeg's threads
// still wake now and then.
constexpr std::uint64_t kWorkTicks = 3;
// The sound part, told to stop, may wait for its source's next burst (up to 2 s); its sound
// from after the stop is not wanted, so it is killed after this. One whose sound flowed just
// before the stop finishes what it holds; one that was waiting for a burst has nothing from
// before the stop left to write.
constexpr auto kSoundQuitWait = std::chrono::milliseconds(400);
constexpr auto kSoundWaitingQuitWait = std::chrono::milliseconds(50);
// Sound reported within this before the stop was flowing (ffmpeg reports every 0.1 s).
constexpr auto kSoundFlowing = std::chrono::milliseconds(300);
// The writer, once its inputs have ended, muxes what it holds and writes the index.
constexpr auto kWriterFinishWait = std::chrono::milliseconds(1500);
// A writer interrupted for taking too long gets this long to close its file before the kill.
constexpr auto kWriterQuitWait = std::chrono::milliseconds(500);
// A killed child that has not ended within this cannot be ended (a hung network folder).
constexpr auto kKillWait = std::chrono::seconds(1);
// When the program dies, its ffmpeg finishes the file as long as it makes progress; it is killed
// after this long without any, or at the limit (the time a Quit gives a recording to finish).
// The writer waits for its inputs to end meanwhile: it is given longer.
constexpr auto kEndStall = std::chrono::seconds(2);
constexpr auto kWriterEndStall = std::chrono::seconds(5);
constexpr auto kEndLimit = std::chrono::seconds(20);
// Pipes between the parts: a second or more of encoded picture, several of sound.
constexpr int kPartPipeSize = 1 << 20;

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ffmpeg's error output: its first error line (the cause; a later line is often a consequence,
// or "Last message repeated N times") and the last few.
// Error lines that are no news, given how a part was ended.
using ExpectedLines = bool (*)(std::string_view);

class ErrorLines {
 public:
  // Answers the complete lines that arrived. Those `ignored` are answered but not kept.
  std::vector<std::string> add(std::string_view text, ExpectedLines ignored = nullptr) {
    std::vector<std::string> complete;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        if (!partial_.empty()) complete.push_back(push(ignored));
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
  std::string push(bool (*ignored)(std::string_view)) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (!line.starts_with("Last message repeated") && !(ignored && ignored(line))) {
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

// The writer's complaint about the last sound packet, cut off when the stop killed the sound part
// (waiting for its source's next burst): expected, and no fault of the recording.
bool is_cut_sound_line(std::string_view line) {
  return line.find("pcm_s16le") != std::string_view::npos ||
         line.find("stream #1:0") != std::string_view::npos;
}

// What a screen grab whose X connection the stop ended says as it ends: its next request failed.
bool is_ended_grab_line(std::string_view line) {
  return line.find("x11grab") != std::string_view::npos ||
         line.find("xcb") != std::string_view::npos ||
         line.find("Generic error in an external library") != std::string_view::npos;
}

// ffmpeg's "-progress" blocks: key=value lines, each block ending with "progress=...".
struct Progress {
  std::uint64_t frames = 0;
  std::int64_t out_time_us = 0;
  std::uint64_t total_size = 0;
  Clock::time_point moved{};        // when the picture count last grew
  Clock::duration longest_still{};  // the longest the picture count stood still
  bool has_frame() const { return frames > 0; }
};

class ProgressReader {
 public:
  // True when a block ended whose figures differ from the last: `current` holds them.
  bool add(std::string_view text, Progress& current) {
    bool changed = false;
    for (char c : text) {
      if (c != '\n') {
        if (line_.size() < 200) line_ += c;
        continue;
      }
      changed = take(line_, current) || changed;
      line_.clear();
    }
    return changed;
  }

 private:
  bool take(std::string_view line, Progress& current) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "frame") {
      next_.frames = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "out_time_us") {
      next_.out_time_us = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "total_size") {
      next_.total_size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "progress") {
      const auto now = Clock::now();
      const bool changed = next_.frames != current.frames ||
                           next_.out_time_us != current.out_time_us ||
                           next_.total_size != current.total_size;
      if (next_.frames > current.frames) {
        if (current.has_frame()) {
          current.longest_still = std::max(current.longest_still, now - current.moved);
        }
        current.moved = now;
      }
      current.frames = std::max(current.frames, next_.frames);
      current.out_time_us = next_.out_time_us;
      current.total_size = next_.total_size;
      return changed;
    }
    return false;
  }
  std::string line_;
  Progress next_;
};

// What an ffmpeg process does in a recording. Without sound one process does it all; with
// sound the screen and the microphone are recorded by processes of their own, each into a pipe,
// so that neither waits for the other: a source that delivers in bursts held a single ffmpeg's
// picture back until its next burst, and the screen grab stood still meanwhile.
enum class Role {
  kAll,      // grabs the screen, encodes it and writes the file
  kPicture,  // grabs the screen and encodes it into a pipe
  kSound,    // records the microphone into a pipe
  kWriter,   // puts both pipes into the file; ends when they end
};

std::string_view role_name(Role role) {
  switch (role) {
    case Role::kAll: return "ffmpeg";
    case Role::kPicture: return "its screen grab";
    case Role::kSound: return "its microphone";
    case Role::kWriter: return "its writer";
  }
  return "ffmpeg";
}

struct Part {
  Part(std::unique_ptr<platform::Child> child, Role role) : child(std::move(child)), role(role) {}
  const std::unique_ptr<platform::Child> child;
  const Role role;
  bool source() const { return role != Role::kWriter; }
  bool writes_file() const { return role == Role::kAll || role == Role::kWriter; }
  // Guarded by Watched::mutex:
  bool kill = false;
  bool exited = false;
  Progress progress;
  ErrorLines errors;
  Clock::time_point worked{};    // the last sign of work: CPU time, progress, the file's size
  Clock::time_point reported{};  // the last progress block with new figures
};

// What the recorder and its watcher threads share. The watchers hold it too, so that watchers
// left behind by a stop that could not end ffmpeg outlive the recorder safely.
struct Watched {
  Watched(std::vector<std::unique_ptr<Part>> parts, std::filesystem::path output,
          Clock::time_point started, std::string display)
      : parts(std::move(parts)),
        output(std::move(output)),
        started(started),
        display(std::move(display)) {}
  const std::vector<std::unique_ptr<Part>> parts;  // the picture first, the writer last
  const std::filesystem::path output;
  const Clock::time_point started;
  const std::string display;  // the screen grab's X display; empty: nothing to end there
  std::mutex mutex;
  std::condition_variable changed;  // a progress block came, a part ended, a cause was found
  bool stopping = false;            // guarded by mutex
  // Guarded by mutex: when the stop was asked for and the recording parts interrupted, and
  // whether the recording had ended by then.
  std::optional<Clock::time_point> stop_asked;
  Clock::time_point sources_interrupted{};
  bool ended_before_stop = false;
  bool sound_cut = false;  // guarded by mutex: the stop killed the sound
  // Guarded by mutex: the screen grab's X connection, found once it grabs, and whether it was
  // ended.
  std::unique_ptr<platform::XClient> grab_client;
  bool grab_ended = false;
  Clock::time_point first_seen{};                 // guarded by mutex: the first picture reported
  std::optional<std::string> early_cause;         // guarded by mutex
  std::function<void(const std::string&)> ended;  // guarded by mutex

  Part& picture() const { return *parts.front(); }
  Part& writer() const { return *parts.back(); }
  bool pipeline() const { return parts.size() > 1; }
  // Under mutex.
  bool all_exited() const {
    return std::all_of(parts.begin(), parts.end(), [](const auto& part) { return part->exited; });
  }
  // Under mutex: when `part` last showed work, counted from the first picture. The writer waits
  // for what the recording parts send: while one of them works, slowly, it is not stalled.
  Clock::time_point last_work(const Part& part) const {
    Clock::time_point last = std::max(part.worked, first_seen);
    if (part.role == Role::kWriter) {
      for (const auto& each : parts) {
        if (each->source() && !each->exited) last = std::max(last, each->worked);
      }
    }
    return last;
  }
  // Under mutex: every part's error lines, the writer's first.
  std::string error_lines() const {
    std::string text;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      const std::string lines = (*part)->errors.joined();
      if (!lines.empty()) text += (text.empty() ? "" : " / ") + lines;
    }
    return text;
  }
  // Under mutex: asks the parts that record to finish; the writer ends when they have. The
  // screen grab's X connection is ended first: a signal alone lets it take the picture it is
  // waiting for, from after the stop. Ended so, its next request fails and it finishes what it
  // holds; the signal still ends it if the server could not be told.
  void interrupt_sources() {
    if (grab_client && !picture().exited && !grab_ended) {
      if (auto ended = grab_client->end(); ended) {
        grab_ended = true;
      } else {
        util::debug_line("ffmpeg's screen grab kept its X connection: " + ended.error());
      }
    }
    for (const auto& part : parts) {
      if (part->source() && !part->exited) part->child->signal(SIGINT);
    }
  }
  // Under mutex: the error lines of `part` that are no news, given how it was ended.
  ExpectedLines expected_lines(const Part& part) const {
    if (part.role == Role::kWriter && sound_cut) return &is_cut_sound_line;
    if (&part == &picture() && grab_ended) return &is_ended_grab_line;
    return nullptr;
  }
};

// Why the recording ended before a stop, cause first: what can be seen of the folder and the
// file, else ffmpeg's first error line, else how the part ended.
std::string early_cause(const Watched& w, const Part& part, const std::string& detail_line) {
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
    detail = !error && space.available < kNearlyFull
                 ? "No space left on device"
                 : (part.role == Role::kAll ? "" : std::string(role_name(part.role)) + " ") +
                       part.child->ending();
  }
  return fmt::format("ffmpeg stopped recording into {}: {}", w.output.string(), detail);
}

// A watcher thread's body: the only reader of one part's outputs and its only reaper. It
// notices when the part ends by itself, fails to write, stalls, or the file or folder goes.
void watch_part(const std::shared_ptr<Watched>& w, Part& part, const FfmpegLimits& limits) {
  ProgressReader reader;
  bool killed = false;
  std::optional<std::uint64_t> cpu;
  std::optional<std::uintmax_t> size;
  while (true) {
    const platform::ChildText text = part.child->read_output(kWatchInterval);
    bool kill = false;
    bool block = false;
    bool first_picture = false;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(w->mutex);
      const bool had_frame = part.progress.has_frame();
      block = reader.add(text.out, part.progress);
      lines = part.errors.add(text.err, w->expected_lines(part));
      kill = part.kill;
      if (!had_frame && part.progress.has_frame() && &part == &w->picture()) {
        w->first_seen = Clock::now();
        first_picture = true;
      }
    }
    if (first_picture) {
      util::debug_line(fmt::format("ffmpeg's first picture came {:.0f} ms after its start",
                                   seconds_between(w->started, Clock::now()) * 1000));
      if (!w->display.empty()) {
        // Its X connection, to end at the stop; looked up outside the lock (the server answers).
        auto client = platform::find_x_client(w->display, part.child->pid());
        if (!client) util::debug_line("ffmpeg's screen grab: " + client.error());
        std::lock_guard lock(w->mutex);
        if (client) w->grab_client = std::move(*client);
      }
    }
    for (const auto& line : lines) {
      util::debug_line(part.role == Role::kAll
                           ? "[ffmpeg] " + line
                           : fmt::format("[ffmpeg, {}] {}", role_name(part.role), line));
    }
    if (kill && !killed) {
      // Not waited for here: an ffmpeg in an uninterruptible wait would hold this thread.
      part.child->signal(SIGKILL);
      killed = true;
    }
    const std::optional<std::uint64_t> cpu_now = part.child->cpu_ticks();
    const bool exited = part.child->poll() == platform::ChildState::kExited;
    if (exited && (text.out_open || text.err_open)) {
      // Its last words are still in the pipes.
      for (int i = 0; i < 20; ++i) {
        const platform::ChildText rest = part.child->read_output(std::chrono::milliseconds(50));
        std::lock_guard lock(w->mutex);
        reader.add(rest.out, part.progress);
        part.errors.add(rest.err, w->expected_lines(part));
        if (!rest.out_open && !rest.err_open) break;
      }
    }
    // The disk is looked at without the lock: a hung network folder must not hold the stop.
    std::error_code error;
    const auto size_now = std::filesystem::file_size(w->output, error);
    const bool gone = !std::filesystem::exists(w->output, error) && !error;
    const bool worked = block || (cpu_now && cpu && *cpu_now >= *cpu + kWorkTicks) ||
                        (size_now != size.value_or(size_now));
    if (!cpu || worked) cpu = cpu_now;
    size = size_now;

    enum class Why { kNone, kEnded, kOutput, kNoStart, kStall } why = Why::kNone;
    std::string detail;
    const auto now = Clock::now();
    {
      std::lock_guard lock(w->mutex);
      if (worked || part.worked == Clock::time_point{}) part.worked = now;
      if (block) part.reported = now;
      if (!w->stopping && !w->early_cause) {
        detail = part.errors.first().value_or("");
        // Told to end by a writer that ended first: the writer's watcher names the cause.
        const bool broken_pipe =
            part.role != Role::kAll && part.source() && part.child->end_signal() == SIGPIPE;
        if (exited && part.role == Role::kSound) {
          // The recording goes on without sound, as a single ffmpeg's would.
          util::debug_line(fmt::format("ffmpeg's microphone part ended: {}{}", part.child->ending(),
                                       detail.empty() ? "" : ": " + detail));
        } else if ((exited && !broken_pipe) || gone) {
          why = Why::kEnded;
          // A writer whose input ended before it began: the recording part that ended says why
          // (a microphone that cannot be opened).
          if (part.role == Role::kWriter) {
            for (const auto& each : w->parts) {
              if (each->source() && each->exited && each->errors.first()) {
                detail = *each->errors.first();
                break;
              }
            }
          }
        } else if (auto output_error = std::find_if(lines.begin(), lines.end(),
                                                    [&](const std::string& line) {
                                                      return part.writes_file() &&
                                                             is_output_error(line, w->output);
                                                    });
                   output_error != lines.end()) {
          why = Why::kOutput;
          detail = *output_error;
        } else if (w->first_seen == Clock::time_point{}) {
          if (&part == &w->picture() && now - w->started >= limits.first_frame) {
            why = Why::kNoStart;
          }
        } else if (!exited && now - w->last_work(part) >= limits.stall) {
          why = Why::kStall;
          const std::string which = part.role == Role::kAll
                                        ? std::string()
                                        : fmt::format("{} (process {}) stood still",
                                                      role_name(part.role), part.child->pid());
          detail = which.empty() ? detail : which + (detail.empty() ? "" : ": " + detail);
        }
      }
    }
    std::optional<std::string> found;
    switch (why) {
      case Why::kNone: break;
      case Why::kEnded:
      case Why::kOutput: found = early_cause(*w, part, detail); break;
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
        // They finish what they have: the file keeps what was written.
        w->interrupt_sources();
        if (why == Why::kOutput && part.role == Role::kWriter && !exited) {
          part.child->signal(SIGINT);
        }
      }
      part.exited = exited;
    }
    if (exited || block || cause) w->changed.notify_all();
    if (cause && ended) ended(*cause);
    if (exited) return;
  }
}

// The ffmpeg processes of a recording and a watcher thread for each, which reads its progress
// and error output (a pipe nobody reads would stall ffmpeg). The stop interrupts the parts that
// record at once, so that no picture from after it is grabbed; the writer finishes the file
// with all they sent. Then it checks how much video the file holds.
class FfmpegRecorder final : public Recorder {
 public:
  FfmpegRecorder(std::vector<std::unique_ptr<Part>> parts, std::filesystem::path output,
                 Clock::time_point started, std::string display, const FfmpegLimits& limits)
      : w_(std::make_shared<Watched>(std::move(parts), std::move(output), started,
                                     std::move(display))),
        limits_(limits) {}
  ~FfmpegRecorder() override {
    // Stopped already (its watchers joined or left to end with ffmpeg), or never watched.
    if (watchers_.empty()) return;
    std::unique_lock lock(w_->mutex);
    w_->stopping = true;
    for (const auto& part : w_->parts) part->kill = true;
    const bool ended = w_->changed.wait_for(lock, kKillWait, [&] { return w_->all_exited(); });
    lock.unlock();
    end_watchers(ended);
  }

  std::expected<void, std::string> start_watchers() {
    for (const auto& part : w_->parts) {
      try {
        watchers_.emplace_back(
            [w = w_, part = part.get(), limits = limits_] { watch_part(w, *part, limits); });
      } catch (const std::system_error& error) {
        for (const auto& each : w_->parts) each->child->kill_and_wait();
        {
          std::lock_guard lock(w_->mutex);
          for (const auto& each : w_->parts) each->exited = true;
        }
        end_watchers(true);
        return std::unexpected(fmt::format("cannot watch ffmpeg: {}", error.what()));
      }
    }
    return {};
  }

  std::optional<platform::ProcessId> writer() const override { return w_->writer().child->id(); }

  // Under w_->mutex, once: at the stop instant the screen grab ends with the picture it has, so
  // none from after the stop is recorded; the sound is cut there too.
  void begin_stop(Clock::time_point asked) {
    if (w_->stop_asked) return;
    w_->stop_asked = asked;
    // A microphone part may have ended on its own: the recording went on without sound.
    w_->ended_before_stop =
        w_->picture().exited || w_->writer().exited || w_->early_cause.has_value();
    w_->stopping = true;
    w_->interrupt_sources();
    w_->sources_interrupted = Clock::now();
  }

  void note_stop(Clock::time_point asked) override {
    std::lock_guard lock(w_->mutex);
    begin_stop(asked);
  }

  std::optional<std::string> stop() override {
    std::unique_lock lock(w_->mutex);
    begin_stop(Clock::now());
    const auto asked = *w_->stop_asked;
    const bool was_ended = w_->ended_before_stop;
    const auto signalled = w_->sources_interrupted;
    auto wait_until = [&](Clock::time_point deadline, const auto& done) {
      return w_->changed.wait_until(lock, deadline, done);
    };
    // Known for sure once the screen grab has ended and its last words were read.
    auto started = [&] { return w_->picture().progress.has_frame(); };
    std::vector<std::string> notes;
    std::vector<Part*> killed;
    auto kill = [&](Part& part) {
      part.kill = true;
      killed.push_back(&part);
    };
    for (const auto& part : w_->parts) {
      if (part->role != Role::kSound) continue;
      // Waiting for its source's next burst: what that brings is from after the stop.
      const bool flowing =
          part->reported != Clock::time_point{} && signalled - part->reported < kSoundFlowing;
      const auto grace = flowing ? kSoundQuitWait : kSoundWaitingQuitWait;
      if (!wait_until(signalled + grace, [&] { return part->exited; })) {
        kill(*part);
        w_->sound_cut = true;
      }
    }
    Part& picture = w_->picture();
    if (!wait_until(signalled + limits_.quit_wait, [&] { return picture.exited; })) {
      kill(picture);
      if (started() && !was_ended) {
        notes.push_back(
            fmt::format("ffmpeg did not finish within {:.1f} s of the stop and was "
                        "killed",
                        std::chrono::duration<double>(limits_.quit_wait).count()));
      }
    }
    if (w_->pipeline()) {
      Part& writer = w_->writer();
      const auto finish_by = signalled + limits_.quit_wait + kWriterFinishWait;
      if (!wait_until(finish_by, [&] { return writer.exited; })) {
        // Interrupted, it drops what it holds but closes the file.
        writer.child->signal(SIGINT);
        if (!wait_until(finish_by + kWriterQuitWait, [&] { return writer.exited; })) {
          kill(writer);
        }
        if (started() && !was_ended) {
          notes.push_back(
              fmt::format("ffmpeg's writer did not finish within {:.1f} s of the stop and was {}",
                          std::chrono::duration<double>(finish_by - signalled).count(),
                          writer.kill ? "killed" : "interrupted"));
        }
      }
    }
    const bool ended = wait_until(Clock::now() + kKillWait, [&] { return w_->all_exited(); });
    const bool writer_killed =
        std::find(killed.begin(), killed.end(), &w_->writer()) != killed.end();
    const auto done = Clock::now();
    const double recorded = seconds_between(w_->started, asked);
    const std::string lines = w_->error_lines();
    const std::optional<std::string> early = w_->early_cause;
    const auto longest_still = picture.progress.longest_still;
    const bool writer_ended = w_->writer().exited;
    const bool had_picture = started();
    std::string endings;
    for (const auto& part : w_->parts) {
      const std::string how = part->exited ? part->child->ending() : "still running";
      endings += (endings.empty() ? "" : ", ") +
                 (w_->pipeline() ? fmt::format("{} {}", role_name(part->role), how) : how);
    }
    lock.unlock();
    end_watchers(ended);
    util::debug_line(
        fmt::format("ffmpeg ended {:.0f} ms after the stop, {:.0f} ms after its "
                    "stop signal ({}); its picture count stood still for {:.0f} ms "
                    "at most",
                    seconds_between(asked, done) * 1000, seconds_between(signalled, done) * 1000,
                    endings, std::chrono::duration<double, std::milli>(longest_still).count()));

    if (!ended) {
      for (const auto& part : w_->parts) {
        if (!part->exited) {
          notes.push_back(fmt::format("ffmpeg (process {}) did not end when it was killed{}",
                                      part->child->pid(),
                                      part->writes_file() ? "; its file is left as it is" : ""));
        }
      }
    }
    if (!writer_ended) {
      still_writing_ = true;
      failed_ = true;
      return join(notes);
    }
    if (writer_killed) {
      // Its last fragment may be cut off mid-way.
      if (auto kept = platform::keep_interrupted_mp4(w_->output); !kept) {
        util::debug_line(fmt::format("ffmpeg's file after the kill: {}", kept.error()));
      }
    }
    if (early) {
      failed_ = true;
      notes.insert(notes.begin(), *early);
      // A file that never got a picture does not play; what has one is kept.
      remove_without_picture(had_picture);
      return join(notes);
    }
    std::error_code error;
    if (!had_picture) {
      // Interrupted before its first picture was reported, it may have finished one.
      const auto content = platform::probe_video(w_->output);
      if (!content || content->frames == 0) {
        failed_ = true;
        remove_without_picture(false);
        return fmt::format(
            "ffmpeg had not started recording when it was stopped, {:.1f} s after "
            "it was started{}",
            recorded, with_lines(lines));
      }
    }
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
      notes.insert(notes.begin(),
                   fmt::format("ffmpeg wrote no video in {:.1f} s{}", recorded, with_lines(lines)));
      failed_ = true;
    } else if (recorded - video > limits_.start_allowance) {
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
  void remove_without_picture(bool reported_picture) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(w_->output, error);
    if (error) return;
    if (size > 0) {
      const auto content = platform::probe_video(w_->output);
      if (content ? content->frames > 0 : reported_picture || !readable(w_->output)) return;
    }
    std::filesystem::remove(w_->output, error);
  }
  // The file opens and gives its first byte: a probe that failed on it failed on what it holds.
  static bool readable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return in && in.peek() != std::ifstream::traits_type::eof();
  }
  // Joins the watchers once ffmpeg has ended; else leaves them to end with it, holding what
  // they share, so that the stop always returns.
  void end_watchers(bool ended) {
    if (!ended) {
      util::write_diagnostic("[record] ", fmt::format("ffmpeg (process {}) could not be ended",
                                                      w_->writer().child->pid()));
    }
    for (auto& watcher : watchers_) {
      if (!watcher.joinable()) continue;
      if (ended) {
        watcher.join();
      } else {
        watcher.detach();
      }
    }
    watchers_.clear();
  }

  const std::shared_ptr<Watched> w_;
  const FfmpegLimits limits_;
  bool failed_ = false;         // set by stop
  bool still_writing_ = false;  // set by stop
  std::vector<std::thread> watchers_;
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
  // and a kill leave no backlog to flush.
  const std::vector<std::string> encode{"-c:v",  "libx264",     "-preset",  "veryfast",
                                        "-tune", "zerolatency", "-pix_fmt", "yuv420p"};
  // A fragment of the file a second, each on the disk at once: a crash keeps all but about the
  // last second, and the stop appends an index instead of rewriting the whole file. With sound,
  // the header waits for the first fragment so that it can say where each track starts (an
  // empty header would start both at 0 and undo the common clock).
  auto into_file = [&](const char* flags) {
    return std::vector<std::string>{"-flush_packets", "1",       "-movflags",    flags,
                                    "-frag_duration", "1000000", output.string()};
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
  parts.display = std::string(display);
  if (!mic.device) {
    // Each picture as grabbed, never repeated to fill 30 a second: behind a slow encoder the
    // repeats took the time of new pictures, and the grab fell further behind.
    parts.picture = command(joined({head,
                                    grab,
                                    {"-fps_mode", "vfr"},
                                    encode,
                                    into_file("frag_keyframe+empty_moov+default_base_moof")}));
    return parts;
  }
  // Both recording processes stamp what they read with the wall clock. ffmpeg would move each
  // input's first stamp to 0 on its own, so a source that starts later than the screen grab would
  // have its sound pulled early by the difference (0.1 to 1.5 s, changing from one start to the
  // next). Keeping the stamps (-copyts), counted from one instant, keeps them on one clock, and
  // the writer keeps them too.
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
  const std::vector<std::string> on_clock{
      "-itsoffset", fmt::format("-{}.{:06}", since_epoch / 1000000, since_epoch % 1000000)};
  // Each packet goes down the pipe as it is made.
  const std::vector<std::string> into_pipe{"-flush_packets", "1", "-f", "nut", "pipe:3"};
  // Whole pictures on threads of their own instead of slices of each: beside the writer and the
  // microphone the grab keeps more pictures a second. What they hold at the stop is from before
  // it, and the screen grab finishes them before it ends.
  parts.picture = command(joined({head,
                                  on_clock,
                                  grab,
                                  {"-copyts"},
                                  encode,
                                  {"-x264-params", "sliced-threads=0"},
                                  into_pipe}));
  // PulseAudio names a source by its id; "default" follows the system's choice. Packets of
  // 20 ms (3840 bytes of 48 kHz stereo) give the sound's stamps fine steps.
  // The resampler follows the stamps: a source that delivers late or in bursts gets silence or a
  // slight stretch instead of sliding against the picture. What a source hands over at once when
  // it opens is stamped before the recording started: it is not part of it.
  parts.sound =
      command(joined({head,
                      on_clock,
                      {"-thread_queue_size", "1024", "-fragment_size", "3840", "-f", "pulse", "-i",
                       mic.use_default ? std::string("default") : mic.device->id, "-copyts", "-af",
                       "aresample=async=1000,atrim=start=0", "-c:a", "pcm_s16le"},
                      into_pipe}));
  // The writer reads both pipes on threads of their own into deep queues of encoded packets:
  // whichever lags, the other's process never waits for it.
  parts.writer = command(joined({head,
                                 {"-thread_queue_size",
                                  "4096",
                                  "-f",
                                  "nut",
                                  "-i",
                                  "pipe:3",
                                  "-thread_queue_size",
                                  "4096",
                                  "-f",
                                  "nut",
                                  "-i",
                                  "pipe:4",
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "1:a",
                                  "-copyts",
                                  "-c:v",
                                  "copy",
                                  "-c:a",
                                  "aac",
                                  "-b:a",
                                  "128k"},
                                 into_file("frag_keyframe+delay_moov+default_base_moof")}));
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

std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    platform::ChildCommand command, const std::filesystem::path& output, FfmpegLimits limits) {
  FfmpegParts parts;
  parts.picture = std::move(command);
  return run_ffmpeg_recorder(std::move(parts), output, limits);
}

std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    FfmpegParts parts, const std::filesystem::path& output, FfmpegLimits limits) {
  const auto started = Clock::now();
  if (parts.sound.has_value() != parts.writer.has_value()) {
    return std::unexpected(std::string("a sound part needs a writer"));
  }
  const bool pipeline = parts.writer.has_value();
  // The parts that record end when this program ends, however it ends: ffmpeg finishes its
  // output on SIGTERM. One that cannot finish (stuck opening a sound source that delivers
  // nothing) is killed once it makes no more progress. The writer is not told: it ends once
  // they have, with all they sent; it is killed only when it makes no progress either.
  auto prepare = [&](platform::ChildCommand& command, bool writer) {
    command.out = platform::ChildOutput::kPipe;
    command.err = platform::ChildOutput::kPipe;
    command.end_limit = kEndLimit;
    if (writer || !pipeline) command.end_progress_file = output;
    if (writer) {
      command.end_by_itself = true;
      command.end_stall = kWriterEndStall;
    } else {
      command.end_signal = SIGTERM;
      command.end_stall = kEndStall;
    }
  };
  std::vector<std::unique_ptr<Part>> made;
  auto abandon = [&](const std::string& error) {
    for (const auto& part : made) part->child->kill_and_wait();
    return std::unexpected(error);
  };
  std::unique_ptr<platform::Pipe> picture_pipe;
  std::unique_ptr<platform::Pipe> sound_pipe;
  if (pipeline) {
    auto first = platform::make_pipe(kPartPipeSize);
    if (!first) return std::unexpected(first.error());
    auto second = platform::make_pipe(kPartPipeSize);
    if (!second) return std::unexpected(second.error());
    picture_pipe = std::move(*first);
    sound_pipe = std::move(*second);
    parts.picture.pass = {{picture_pipe->write_end(), 3}};
    parts.sound->pass = {{sound_pipe->write_end(), 3}};
    parts.writer->pass = {{picture_pipe->read_end(), 3}, {sound_pipe->read_end(), 4}};
  }
  prepare(parts.picture, false);
  auto picture = platform::spawn_child(parts.picture);
  if (!picture) return std::unexpected(picture.error());
  made.push_back(
      std::make_unique<Part>(std::move(*picture), pipeline ? Role::kPicture : Role::kAll));
  if (pipeline) {
    // Each pipe's writing end is its recording part's alone: the writer sees the end of its input
    // when that part ends.
    picture_pipe->close_write();
    prepare(*parts.sound, false);
    auto sound = platform::spawn_child(*parts.sound);
    if (!sound) return abandon(sound.error());
    made.push_back(std::make_unique<Part>(std::move(*sound), Role::kSound));
    sound_pipe->close_write();
    prepare(*parts.writer, true);
    auto writer = platform::spawn_child(*parts.writer);
    if (!writer) return abandon(writer.error());
    made.push_back(std::make_unique<Part>(std::move(*writer), Role::kWriter));
    picture_pipe.reset();
    sound_pipe.reset();
  }
  auto recorder = std::make_unique<FfmpegRecorder>(std::move(made), output, started,
                                                   std::move(parts.display), limits);
  if (auto watched = recorder->start_watchers(); !watched) return std::unexpected(watched.error());
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace brimlow::record
