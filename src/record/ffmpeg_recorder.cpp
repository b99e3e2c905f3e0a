// The running ffmpeg recorder: its processes, one watcher thread each, the stop and the join.

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/mp4/join.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::record {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Less free space than this when ffmpeg ended by itself: the disk was full.
constexpr std::uintmax_t kNearlyFull = 1 << 20;
// How long a watcher waits for its ffmpeg's output before it looks at the child and the file.
constexpr auto kWatchInterval = 100ms;
// ffmpeg's error lines kept for the debug log, after the first.
constexpr std::size_t kErrorLinesKept = 3;
// Less CPU time than this since the last look is no sign of work: a stuck ffmpeg's threads
// still wake now and then.
constexpr std::uint64_t kWorkTicks = 3;
// A killed child that has not ended within this cannot be ended (a hung network folder).
constexpr auto kKillWait = 1s;
// When the program dies, its ffmpeg finishes the file as long as it makes progress; it is killed
// after this long without any, or at the limit (the time a Quit gives a recording to finish).
constexpr auto kEndStall = 2s;
constexpr auto kEndLimit = 20s;
// A gap in the microphone's sound, or in the pictures, worth telling the user about (seconds).
// Shorter ones are a source that delivers in bursts, or a busy moment.
constexpr double kSoundGap = 1.5;
// A microphone that sent nothing for this long at the stop is not between two bursts.
constexpr auto kSoundQuiet = 3s;
constexpr double kPictureGap = 3.0;
// Sound kept past the stop instant: the screen grab may take its last picture up to a frame
// after it.
constexpr double kSoundPastStop = 0.05;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "0:07", "12:30", "1:02:03": a moment of the recording as a player shows it.
std::string moment(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, std::floor(seconds)));
  if (whole >= 3600) {
    return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// Complete lines out of a child's output, which arrives in pieces.
class Lines {
 public:
  std::vector<std::string> add(std::string_view text) {
    std::vector<std::string> complete;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        if (!partial_.empty()) complete.push_back(std::exchange(partial_, {}));
      } else if (partial_.size() < kLineLimit) {
        partial_ += c;
      }
    }
    return complete;
  }

 private:
  static constexpr std::size_t kLineLimit = 2000;
  std::string partial_;
};

// ffmpeg's error lines for the debug log: the first (the cause; a later line is often a
// consequence) and the last few.
class ErrorLines {
 public:
  void add(const std::string& line) {
    if (line.starts_with("Last message repeated")) return;
    if (!first_) first_ = line;
    lines_.push_back(line);
    if (lines_.size() > kErrorLinesKept) lines_.pop_front();
  }
  std::string joined() const {
    std::string text = first_.value_or("");
    for (const auto& line : lines_) {
      if (!first_ || line != *first_) text += (text.empty() ? "" : " / ") + line;
    }
    return text;
  }

 private:
  std::optional<std::string> first_;
  std::deque<std::string> lines_;
};

// An error line that says the file cannot be written: the recording is over, whatever ffmpeg
// does next. Only lines about the output count: an input's error may pass.
bool is_output_error(std::string_view line, const std::filesystem::path& file) {
  if (line.find(file.string()) != std::string_view::npos) return true;
  for (std::string_view words :
       {"[mp4 @", "[mov @", "Error writing", "Error muxing", "av_interleaved_write_frame"}) {
    if (line.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// The number after `key` ("pts_time:") in a line, or none.
std::optional<double> field(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string rest(line.substr(at + key.size(), 32));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ffmpeg's "-progress" blocks: key=value lines, each block ending with "progress=...".
struct Progress {
  std::uint64_t frames = 0;
  std::uint64_t total_size = 0;
  std::int64_t out_time_us = 0;
};

class ProgressReader {
 public:
  // True when a block ended whose figures differ from the last: `current` holds them.
  bool add(const std::string& line, Progress& current) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string_view key = std::string_view(line).substr(0, equals);
    const char* value = line.c_str() + equals + 1;
    if (key == "frame") {
      next_.frames = std::strtoull(value, nullptr, 10);
    } else if (key == "total_size") {
      next_.total_size = std::strtoull(value, nullptr, 10);
    } else if (key == "out_time_us") {
      next_.out_time_us = std::strtoll(value, nullptr, 10);
    } else if (key == "progress") {
      const bool changed = next_.frames != current.frames ||
                           next_.total_size != current.total_size ||
                           next_.out_time_us != current.out_time_us;
      current.frames = std::max(current.frames, next_.frames);
      current.total_size = next_.total_size;
      current.out_time_us = next_.out_time_us;
      return changed;
    }
    return false;
  }

 private:
  Progress next_;
};

enum class Role {
  kPicture,  // grabs the screen into its file (the output itself without sound)
  kSound,    // records the microphone into its file
};

// The microphone's sound as it arrived, on the parts' clock (seconds since the stamps' zero),
// before anything filled its gaps.
struct SoundArrival {
  std::optional<double> first;
  double end = 0;
  std::vector<std::pair<double, double>> gaps;
  void add(double at, double length) {
    if (!first) {
      first = at;
    } else if (at - end > kSoundGap) {
      gaps.emplace_back(end, at);
    }
    end = std::max(end, at + length);
  }
};

struct Part {
  Part(std::unique_ptr<platform::Child> child, Role role, std::filesystem::path file)
      : child(std::move(child)), role(role), file(std::move(file)) {}
  const std::unique_ptr<platform::Child> child;
  const Role role;
  const std::filesystem::path file;
  std::string_view name() const {
    return role == Role::kPicture ? "the screen recording" : "the microphone";
  }
  // Guarded by Watched::mutex:
  bool kill = false;
  bool exited = false;
  bool still_told = false;  // the user heard that it stands still; cleared when it works again
  bool disk_full = false;   // it said so
  Clock::time_point ended_at = Clock::time_point::max();  // when it was seen to have ended
  Progress progress;
  ErrorLines errors;
  Clock::time_point worked{};      // the last sign of work: CPU time, progress, the file's size
  Clock::time_point moved{};       // the picture count, or the sound, last grew
  // Stand-stills of the picture count (from, to), on the steady clock.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> stills;
  SoundArrival sound;
};

// What the recorder and its watcher threads share. The watchers hold it too, so that watchers
// left behind by a stop that could not end ffmpeg outlive the recorder safely.
struct Watched {
  Watched(std::vector<std::unique_ptr<Part>> parts, std::filesystem::path output,
          std::filesystem::path sound_file, Clock::time_point started,
          std::chrono::system_clock::time_point clock_zero)
      : parts(std::move(parts)),
        output(std::move(output)),
        sound_file(std::move(sound_file)),
        started(started),
        clock_zero(clock_zero) {}
  const std::vector<std::unique_ptr<Part>> parts;  // the picture first
  const std::filesystem::path output;
  const std::filesystem::path sound_file;  // empty without sound
  const Clock::time_point started;
  const std::chrono::system_clock::time_point clock_zero;  // the parts' stamps count from it
  std::mutex mutex;
  std::condition_variable changed;  // a progress block came, a part ended, a cause was found
  // Guarded by mutex:
  bool stopping = false;
  std::optional<Clock::time_point> stop_asked;
  Clock::time_point interrupted{};
  Clock::time_point first_seen{};  // the first picture reported
  std::optional<std::string> early_cause;
  std::function<void(const std::string&)> ended;
  std::function<void(const std::string&)> told;
  std::vector<std::string> untold;  // notices from before anyone listened

  Part& picture() const { return *parts.front(); }
  Part* sound() const { return parts.size() > 1 ? parts.back().get() : nullptr; }
  bool all_exited() const {
    return std::all_of(parts.begin(), parts.end(), [](const auto& part) { return part->exited; });
  }
  // Under mutex: asks every part to finish its file now.
  void interrupt() {
    for (const auto& part : parts) {
      if (!part->exited) part->child->signal(SIGINT);
    }
    interrupted = Clock::now();
  }
  // Under mutex: a moment on the steady clock as a moment of the recording.
  double at(Clock::time_point when) const {
    const auto zero = first_seen == Clock::time_point{} ? started : first_seen;
    return std::max(0.0, seconds_between(zero, when));
  }
};

bool is_stopping(Watched& w) {
  std::lock_guard lock(w.mutex);
  return w.stopping || w.early_cause.has_value();
}

// Why the recording ended before a stop, in words for the user: what can be seen of the folder,
// the file and the disk, else that the screen recording stopped.
std::string early_cause(const Watched& w, bool said_full, bool said_too_large) {
  std::error_code error;
  if (!std::filesystem::exists(w.output.parent_path(), error) && !error) {
    return fmt::format("the save folder {} was removed while recording",
                       w.output.parent_path().string());
  }
  if (!std::filesystem::exists(w.picture().file, error) && !error) {
    return fmt::format("the file {} was removed while recording", w.output.string());
  }
  const auto space = std::filesystem::space(w.output.parent_path(), error);
  if (said_full || (!error && space.available < kNearlyFull)) return "the disk is full";
  if (said_too_large) {
    return fmt::format("the file {} became larger than the system allows", w.output.string());
  }
  return "the screen recording stopped unexpectedly";
}

// A watcher thread's body: the only reader of one part's outputs and its only reaper. It
// notices when the part ends by itself, fails to write, stands still, or its file goes.
void watch_part(const std::shared_ptr<Watched>& w, Part& part, const FfmpegLimits& limits) {
  ProgressReader reader;
  Lines out_lines;
  Lines err_lines;
  bool killed = false;
  bool seen = false;  // its file was there
  std::optional<std::uint64_t> cpu;
  std::optional<std::uintmax_t> size;
  const bool picture = part.role == Role::kPicture;
  // Takes what arrived; under the lock. Answers whether a progress block brought news and
  // the lines for the debug log.
  auto take = [&](const platform::ChildText& text, std::vector<std::string>& logged,
                  std::vector<std::string>& errors) {
    bool block = false;
    for (const auto& line : out_lines.add(text.out)) block = reader.add(line, part.progress) || block;
    for (auto& line : err_lines.add(text.err)) {
      if (line.find("No space left on device") != std::string::npos) part.disk_full = true;
      if (picture) {
        part.errors.add(line);
        errors.push_back(line);
        logged.push_back(std::move(line));
        continue;
      }
      // The sound part logs with levels: each packet's arrival, then what went wrong.
      if (line.find("Parsed_ashowinfo") != std::string::npos) {
        const auto at = field(line, "pts_time:");
        const auto samples = field(line, "nb_samples:");
        const auto rate = field(line, "rate:");
        if (at && samples && rate && *rate > 0) {
          part.sound.add(*at, *samples / *rate);
          part.moved = Clock::now();
        }
      } else if (line.find("[error]") != std::string::npos ||
                 line.find("[fatal]") != std::string::npos ||
                 line.find("[panic]") != std::string::npos) {
        part.errors.add(line);
        errors.push_back(line);
        logged.push_back(std::move(line));
      } else if (line.find("[warning]") != std::string::npos) {
        logged.push_back(std::move(line));
      }
    }
    return block;
  };
  while (true) {
    const platform::ChildText text = part.child->read_output(kWatchInterval);
    std::vector<std::string> logged;
    std::vector<std::string> errors;
    bool block = false;
    bool kill = false;
    bool first_picture = false;
    {
      std::lock_guard lock(w->mutex);
      const std::uint64_t frames = part.progress.frames;
      block = take(text, logged, errors);
      kill = part.kill;
      if (picture && part.progress.frames > frames) {
        const auto now = Clock::now();
        if (frames == 0) {
          w->first_seen = now;
          first_picture = true;
        } else if (now - part.moved >= std::chrono::duration<double>(kPictureGap)) {
          part.stills.emplace_back(part.moved, now);
        }
        part.moved = now;
      }
    }
    if (first_picture) {
      util::debug_line(fmt::format("ffmpeg's first picture came {:.0f} ms after its start",
                                   seconds_between(w->started, Clock::now()) * 1000));
    }
    for (const auto& line : logged) {
      util::debug_line(fmt::format("[ffmpeg, {}] {}", picture ? "screen" : "microphone", line));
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
        const platform::ChildText rest = part.child->read_output(50ms);
        std::vector<std::string> more_logged;
        std::lock_guard lock(w->mutex);
        take(rest, more_logged, errors);
        if (!rest.out_open && !rest.err_open) break;
      }
    }
    // The disk is looked at without the lock: a hung network folder must not hold the stop.
    std::error_code error;
    const auto size_now = std::filesystem::file_size(part.file, error);
    // A part file comes with the part's first fragment: only one that was there can go.
    const bool there = std::filesystem::exists(part.file, error) || error;
    const bool gone = !there && seen;
    seen = seen || there;
    const bool worked = block || (cpu_now && cpu && *cpu_now >= *cpu + kWorkTicks) ||
                        (size_now != size.value_or(size_now));
    if (!cpu || worked) cpu = cpu_now;
    size = size_now;

    std::optional<std::string> notice;
    std::optional<std::string> cause;
    std::function<void(const std::string&)> ended;
    std::function<void(const std::string&)> told;
    std::vector<std::string> debug;
    const auto now = Clock::now();
    // The picture part ended, its file went or it cannot write: the recording is over, and what
    // was written is kept. Why is looked up on the disk without the lock, like the sizes above.
    const bool over =
        picture && (exited || gone ||
                    std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
                      return is_output_error(line, part.file);
                    }));
    std::optional<std::string> found;
    if (over && !is_stopping(*w)) {
      const auto said = [&](std::string_view words) {
        return std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
          return line.find(words) != std::string::npos;
        });
      };
      found = early_cause(*w, said("No space left on device") || part.disk_full,
                          said("File too large"));
    }
    {
      std::lock_guard lock(w->mutex);
      if (worked || part.worked == Clock::time_point{}) part.worked = now;
      if (part.moved == Clock::time_point{}) part.moved = now;
      if (!w->stopping && !w->early_cause) {
        if (over && found) {
          cause = found;
          debug.push_back(fmt::format("ffmpeg's screen recording ended by itself ({}): {}",
                                      exited ? part.child->ending() : "still running",
                                      part.errors.joined()));
          w->early_cause = cause;
          ended = std::move(w->ended);
          w->interrupt();
        } else if (!picture && exited) {
          // The recording goes on without sound.
          debug.push_back(fmt::format("ffmpeg's microphone part ended ({}): {}",
                                      part.child->ending(), part.errors.joined()));
          notice = part.sound.first
                       ? fmt::format("The microphone stopped at {}: the recording goes on "
                                     "without sound.",
                                     moment(w->at(now)))
                       : std::string("The microphone could not be recorded: the recording goes "
                                     "on without sound.");
        } else if (!exited) {
          // Stood still: no sign of work; for the microphone, no sound either, even if it works.
          const auto last = picture ? part.worked : std::max(part.moved, w->started);
          const bool still = now - last >= limits.stall;
          if (still && !part.still_told) {
            part.still_told = true;
            const double seconds = std::chrono::duration<double>(limits.stall).count();
            debug.push_back(fmt::format("ffmpeg's {} part (process {}) stood still for {:.1f} s",
                                        picture ? "screen" : "microphone", part.child->pid(),
                                        seconds_between(last, now)));
            notice = picture ? fmt::format("The screen recording has stood still for {:.0f} s "
                                           "(since {}).",
                                           seconds, moment(w->at(last)))
                             : fmt::format("The microphone has sent no sound for {:.0f} s: the "
                                           "recording goes on.",
                                           seconds);
          } else if (!still) {
            part.still_told = false;
          }
        }
      }
      if (notice) {
        told = w->told;
        if (!told) w->untold.push_back(*notice);
      }
      if (exited && !part.exited) part.ended_at = now;
      part.exited = exited;
    }
    for (const auto& line : debug) util::debug_line(line);
    if (exited || block || cause) w->changed.notify_all();
    if (notice && told) told(*notice);
    if (cause && ended) ended(*cause);
    if (exited) return;
  }
}

// The ffmpeg processes of a recording and a watcher thread for each, which reads its progress
// and error output (a pipe nobody reads would stall ffmpeg). The stop interrupts them at once;
// then it joins the parts, when there are two, and says what the recording lacks.
class FfmpegRecorder final : public Recorder {
 public:
  FfmpegRecorder(std::vector<std::unique_ptr<Part>> parts, std::filesystem::path output,
                 std::filesystem::path sound_file, Clock::time_point started,
                 std::chrono::system_clock::time_point clock_zero, const FfmpegLimits& limits)
      : w_(std::make_shared<Watched>(std::move(parts), std::move(output), std::move(sound_file),
                                     started, clock_zero)),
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

  std::vector<platform::ProcessId> processes() const override {
    std::vector<platform::ProcessId> ids;
    for (const auto& part : w_->parts) {
      if (auto id = part->child->id()) ids.push_back(*id);
    }
    return ids;
  }
  std::vector<std::filesystem::path> part_files() const override {
    if (w_->picture().file == w_->output) return {};
    return {w_->picture().file, w_->sound_file};
  }
  // Something the user hears as soon as anyone listens.
  void tell_later(std::string notice) {
    std::lock_guard lock(w_->mutex);
    w_->untold.push_back(std::move(notice));
  }

  void note_stop(Clock::time_point asked) override {
    std::lock_guard lock(w_->mutex);
    begin_stop(asked);
  }

  std::optional<std::string> stop() override {
    std::unique_lock lock(w_->mutex);
    begin_stop(Clock::now());
    const auto asked = *w_->stop_asked;
    const auto signalled = w_->interrupted;
    auto wait_until = [&](Clock::time_point deadline, const auto& done) {
      return w_->changed.wait_until(lock, deadline, done);
    };
    Part& picture = w_->picture();
    Part* sound = w_->sound();
    // Both finish their files at once, side by side. A microphone whose source hands over its
    // sound in bursts finishes once its next burst comes, which still holds sound from before
    // the stop; the join leaves out what is from after it.
    // A microphone that sent nothing for longer than a burst waits for sound that may never
    // come, deaf to the stop: it holds nothing to finish, so it is ended at once.
    bool sound_killed = false;
    if (sound && !sound->exited &&
        (!sound->sound.first || asked - sound->moved > kSoundQuiet)) {
      sound->kill = true;
      sound_killed = true;
    }
    bool picture_killed = false;
    if (!wait_until(signalled + limits_.quit_wait, [&] { return picture.exited; })) {
      picture.kill = true;
      picture_killed = true;
    }
    if (sound && !sound_killed &&
        !wait_until(signalled + limits_.quit_wait, [&] { return sound->exited; })) {
      sound->kill = true;
      sound_killed = true;
    }
    const bool ended = wait_until(Clock::now() + kKillWait, [&] { return w_->all_exited(); });
    const auto done = Clock::now();
    const double recorded = w_->at(asked);
    const bool had_picture = picture.progress.frames > 0;
    const std::optional<std::string> early = w_->early_cause;
    std::vector<std::pair<double, double>> stills;
    for (const auto& [from, to] : picture.stills) stills.emplace_back(w_->at(from), w_->at(to));
    // A picture part that stood still up to the stop.
    if (had_picture && seconds_between(picture.moved, asked) >= kPictureGap) {
      stills.emplace_back(w_->at(picture.moved), recorded);
    }
    const SoundArrival arrival = sound ? sound->sound : SoundArrival{};
    // Sound flowed up to the stop: whatever the track's stamps say of its end (a source that
    // hands over its sound in bursts stamps each burst early), nothing went missing there.
    const bool flowing_to_stop =
        sound && !sound_killed && sound->exited && sound->ended_at > asked &&
        sound->moved + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(kSoundGap)) > asked;
    std::string endings;
    for (const auto& part : w_->parts) {
      endings += fmt::format(
          "{}{} {}", endings.empty() ? "" : ", ",
          part->role == Role::kPicture ? "screen" : "microphone",
          part->exited ? fmt::format("{} {:.0f} ms after the stop", part->child->ending(),
                                     seconds_between(asked, part->ended_at) * 1000)
                       : std::string("still running"));
    }
    const bool picture_ended = picture.exited;
    const bool sound_ended = sound && sound->exited;
    lock.unlock();
    end_watchers(ended);
    util::debug_line(fmt::format(
        "ffmpeg ended {:.0f} ms after the stop, {:.0f} ms after its stop signal ({})",
        seconds_between(asked, done) * 1000, seconds_between(signalled, done) * 1000, endings));

    const bool parted = picture.file != w_->output;
    if (!picture_ended) {
      // It may still write: nothing may cut, join or remove its file. Parts stay marked: the
      // next start ends what still runs and joins them.
      still_writing_ = true;
      failed_ = true;
      parts_left_ = parted;
      return parted ? std::string("the screen recording could not be ended; what it recorded is "
                                  "kept apart and made into the recording at the next start")
                    : std::string("the screen recording could not be ended; its file is left as "
                                  "it is");
    }
    // A killed part's last fragment may be cut off mid-way.
    if (picture_killed) cut(picture.file);
    if (sound_killed && sound_ended) cut(w_->sound_file);

    std::vector<std::string> notes;
    std::optional<platform::JoinedRecording> joined;
    if (parted) {
      // The stop's instant on the parts' clock, which is the wall clock.
      const auto wall_asked = std::chrono::system_clock::now() -
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  Clock::now() - asked);
      joined = join(sound_ended, sound && !sound_ended,
                    std::chrono::duration<double>(wall_asked - w_->clock_zero).count() +
                        kSoundPastStop);
      if (!joined) {
        failed_ = true;
        if (parts_left_) {
          return std::string("the picture and the sound could not be made into one file; they "
                             "are kept apart and joined at the next start");
        }
        return early.value_or("the screen could not be recorded");
      }
    } else {
      const auto content = platform::probe_video(w_->output);
      if (content && content->frames > 0) {
        joined = platform::JoinedRecording{};
        joined->frames = content->frames;
        joined->seconds = content->seconds;
      } else if (content || (early ? !had_picture && readable(w_->output)
                                   : !had_picture || readable(w_->output))) {
        // No picture that plays: nothing to keep. One that could not be looked at (out of
        // files, no access) is kept, and so is one cut short by a failure after ffmpeg reported
        // pictures: the finish cuts it to what plays.
        std::error_code error;
        std::filesystem::remove(w_->output, error);
        failed_ = true;
        return early.value_or("the screen could not be recorded");
      }
    }
    if (joined) {
      util::debug_line(fmt::format(
          "ffmpeg recorded {} pictures, {:.2f} s, in {:.2f} s; sound {}", joined->frames,
          joined->seconds, recorded,
          joined->sound ? fmt::format("from {:.2f} s to {:.2f} s", joined->sound_from, joined->sound_to)
                        : std::string("none")));
    }
    if (early) {
      failed_ = true;
      notes.push_back(*early);
    }
    if (!stills.empty()) notes.push_back(still_note(stills));
    if (parted && joined) {
      if (auto lacks = sound_note(arrival, *joined, recorded, flowing_to_stop)) {
        notes.push_back(*lacks);
      }
    }
    if (notes.empty()) return std::nullopt;
    std::string text;
    for (const auto& note : notes) text += (text.empty() ? "" : "; ") + note;
    return text;
  }
  bool failed() const override { return failed_; }
  bool still_writing() const override { return still_writing_; }
  bool parts_left() const override { return parts_left_; }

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

  void tell(std::function<void(const std::string&)> told) override {
    std::vector<std::string> untold;
    {
      std::lock_guard lock(w_->mutex);
      w_->told = told;
      untold = std::exchange(w_->untold, {});
    }
    for (const auto& notice : untold) told(notice);
  }

 private:
  // Under w_->mutex, once: at the stop instant each part finishes its file with what it has.
  void begin_stop(Clock::time_point asked) {
    if (w_->stop_asked) return;
    w_->stop_asked = asked;
    w_->stopping = true;
    w_->interrupt();
  }

  // The file opens and gives its first byte: a probe that failed on it failed on what it holds.
  static bool readable(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return in && in.peek() != std::ifstream::traits_type::eof();
  }

  static void cut(const std::filesystem::path& file) {
    if (auto kept = platform::keep_interrupted_mp4(file); !kept) {
      util::debug_line(fmt::format("ffmpeg's file after the kill: {}", kept.error()));
    }
  }

  // Joins the parts into the output and removes them. When that fails, the picture part becomes
  // the recording as it is. None: there is no picture to keep.
  // Joins the parts into the output and removes them. When that fails, the picture part becomes
  // the recording as it is. None: there is no picture to keep, or (`parts_left_`) the parts stay
  // apart for the next start. `sound_running`: the sound part could not be ended, so its file
  // stays apart and marked.
  std::optional<platform::JoinedRecording> join(bool sound_ended, bool sound_running,
                                                double sound_until) {
    const Part& picture = w_->picture();
    std::error_code error;
    std::optional<std::filesystem::path> sound_file;
    if (sound_ended && std::filesystem::exists(w_->sound_file, error)) sound_file = w_->sound_file;
    const auto started = Clock::now();
    auto joined = platform::join_recording(picture.file, sound_file, w_->output, sound_until);
    util::debug_line(fmt::format("joined the picture and the sound in {:.0f} ms{}",
                                 seconds_between(started, Clock::now()) * 1000,
                                 joined ? "" : ": " + joined.error().text));
    if (joined && joined->sound_problem) {
      util::debug_line("the sound was left out: " + *joined->sound_problem);
    }
    auto done = [&] {
      std::filesystem::remove(picture.file, error);
      if (sound_ended) std::filesystem::remove(w_->sound_file, error);
      parts_left_ = sound_running;
    };
    if (joined) {
      done();
      return *joined;
    }
    // Its pictures play as they are, only not joined with the sound.
    const auto content = platform::probe_video(picture.file);
    if (content && content->frames > 0) {
      std::filesystem::rename(picture.file, w_->output, error);
      if (!error) {
        done();
        platform::JoinedRecording kept;
        kept.frames = content->frames;
        kept.seconds = content->seconds;
        return kept;
      }
    }
    if (content || joined.error().kind == platform::JoinFailure::kNoPicture) {
      // Nothing that plays: nothing to keep.
      done();
      std::filesystem::remove(w_->output, error);
      return std::nullopt;
    }
    // It could not be looked at (out of files or memory, a folder gone read-only): it stays.
    parts_left_ = true;
    return std::nullopt;
  }

  // "the screen recording stood still from 0:03 to 0:12"
  static std::string still_note(const std::vector<std::pair<double, double>>& stills) {
    std::string text = "the screen recording stood still";
    for (std::size_t i = 0; i < stills.size(); ++i) {
      text += fmt::format("{} from {} to {}", i == 0 ? "" : ", and", moment(stills[i].first),
                          moment(stills[i].second));
    }
    return text;
  }

  // What the sound lacks, in one sentence, or none: "no sound: the microphone sent none", "the
  // microphone was silent from 0:03 to 0:12".
  static std::optional<std::string> sound_note(const SoundArrival& arrival,
                                               const platform::JoinedRecording& joined,
                                               double recorded, bool flowing_to_stop) {
    if (!joined.sound) return std::string("no sound: the microphone sent none");
    std::vector<std::pair<double, double>> silent;
    if (joined.sound_from > kSoundGap) silent.emplace_back(0.0, joined.sound_from);
    for (const auto& [from, to] : arrival.gaps) {
      const double a = from - joined.picture_start;
      const double b = to - joined.picture_start;
      if (b > 0 && b - std::max(a, 0.0) > kSoundGap) silent.emplace_back(std::max(a, 0.0), b);
    }
    const double end = std::max(joined.seconds, recorded);
    if (!flowing_to_stop && end - joined.sound_to > kSoundGap) {
      silent.emplace_back(joined.sound_to, end);
    }
    if (silent.empty()) return std::nullopt;
    std::string text = "the microphone was silent";
    for (std::size_t i = 0; i < silent.size(); ++i) {
      text += fmt::format("{} from {} to {}", i == 0 ? "" : ", and", moment(silent[i].first),
                          moment(silent[i].second));
    }
    return text;
  }

  // Joins the watchers once ffmpeg has ended; else leaves them to end with it, holding what
  // they share, so that the stop always returns.
  void end_watchers(bool ended) {
    if (!ended) util::debug_line("ffmpeg could not be ended: its watchers are left to it");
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
  bool parts_left_ = false;     // set by stop
  std::vector<std::thread> watchers_;
};

}  // namespace

std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    platform::ChildCommand command, const std::filesystem::path& output, FfmpegLimits limits) {
  FfmpegParts parts;
  parts.picture = std::move(command);
  parts.picture_file = output;
  return run_ffmpeg_recorder(std::move(parts), output, limits);
}

std::expected<std::unique_ptr<Recorder>, std::string> run_ffmpeg_recorder(
    FfmpegParts parts, const std::filesystem::path& output, FfmpegLimits limits) {
  const auto started = Clock::now();
  if (parts.sound && parts.sound_file.empty()) {
    return std::unexpected(std::string("a sound part needs a file of its own"));
  }
  if (parts.picture_file.empty()) parts.picture_file = output;
  // Each part ends when this program ends, however it ends: ffmpeg finishes its file on
  // SIGTERM. One that cannot finish (stuck opening a sound source that delivers nothing) is
  // killed once it makes no more progress. A group of its own per part: what a part starts
  // ends with it.
  auto prepare = [&](platform::ChildCommand& command, const std::filesystem::path& file) {
    command.out = platform::ChildOutput::kPipe;
    command.err = platform::ChildOutput::kPipe;
    command.end_limit = kEndLimit;
    command.end_progress_file = file;
    command.end_signal = SIGTERM;
    command.end_stall = kEndStall;
  };
  std::vector<std::unique_ptr<Part>> made;
  prepare(parts.picture, parts.picture_file);
  auto picture = platform::spawn_child(parts.picture);
  if (!picture) return std::unexpected(picture.error());
  made.push_back(std::make_unique<Part>(std::move(*picture), Role::kPicture, parts.picture_file));
  if (parts.sound) {
    prepare(*parts.sound, parts.sound_file);
    auto sound = platform::spawn_child(*parts.sound);
    if (!sound) {
      // The picture does not depend on the sound: it records on, and the user is told.
      util::debug_line(fmt::format("ffmpeg's microphone part did not start: {}", sound.error()));
    } else {
      made.push_back(std::make_unique<Part>(std::move(*sound), Role::kSound, parts.sound_file));
    }
  }
  const bool without_sound = parts.sound && made.size() == 1;
  auto recorder = std::make_unique<FfmpegRecorder>(std::move(made), output,
                                                   parts.sound ? parts.sound_file : std::filesystem::path(),
                                                   started, parts.clock_zero, limits);
  if (auto watched = recorder->start_watchers(); !watched) return std::unexpected(watched.error());
  if (without_sound) {
    recorder->tell_later("The microphone could not be recorded: the recording goes on without sound.");
  }
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace brimlow::record
