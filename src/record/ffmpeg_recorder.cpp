// The running ffmpeg recorder: its processes, one watcher thread each, the stop and the join.
// The watchers and the stop gather what they see of the parts into one look; what to end, keep
// and tell is decided by `plan_recording` (ffmpeg_plan.hpp) and carried out here.

#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/mp4/durable.hpp"
#include "platform/mp4/fragment_reach.hpp"
#include "platform/mp4/join.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "record/ffmpeg_plan.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::record {
namespace {

using Clock = std::chrono::steady_clock;

// The recorder's limits are in seconds, as the plan's (ffmpeg_plan.hpp).
// How long a watcher waits for its ffmpeg's output before it looks at the child and the file.
constexpr double kWatchInterval = 0.1;
// How long it waits for each of the last lines of an ffmpeg that ended.
constexpr double kDrainInterval = 0.05;
// A part that wrote nothing this long, and writes again, is worth a debug line.
constexpr double kQuietWorthLogging = 1.0;
// ffmpeg's lines kept for the debug line of a part's end, after the first.
constexpr std::size_t kErrorLinesKept = 3;
// Less CPU time than this since the last look is no sign of work: a stuck ffmpeg's threads
// still wake now and then.
constexpr std::uint64_t kWorkTicks = 3;
// When the program dies, its ffmpeg finishes the file as long as it makes progress; it is killed
// after this long without any, or at the limit (the time a Quit gives a recording to finish).
constexpr double kEndStall = 2;
constexpr double kEndLimit = 20;
// Sound kept past the stop instant: the screen grab may take its last picture up to a frame
// after it.
constexpr double kSoundPastStop = 0.05;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A limit in seconds as the platform's waits take it.
std::chrono::milliseconds wait_of(double seconds) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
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

// ffmpeg's lines for the debug log: the first (often the cause) and the last few.
class ErrorLines {
 public:
  void add(const std::string& line) {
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

// The picture count of ffmpeg's "-progress" blocks (key=value lines, each block ending with
// "progress=..."): a structured account, read as a sign of work, never for its wording.
class ProgressReader {
 public:
  // True when a block ended with a count above the last.
  bool add(const std::string& line, std::uint64_t& frames) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string_view key = std::string_view(line).substr(0, equals);
    if (key == "frame") {
      next_ = std::strtoull(line.c_str() + equals + 1, nullptr, 10);
    } else if (key == "progress" && next_ > frames) {
      frames = next_;
      return true;
    }
    return false;
  }

 private:
  std::uint64_t next_ = 0;
};

enum class Role {
  kPicture,  // grabs the screen into its file (the output itself without sound)
  kSound,    // records the microphone into its file
};

struct Part {
  Part(std::unique_ptr<platform::Child> child, Role role, std::filesystem::path file)
      : child(std::move(child)), role(role), file(std::move(file)) {}
  const std::unique_ptr<platform::Child> child;
  const Role role;
  const std::filesystem::path file;
  std::string_view name() const { return role == Role::kPicture ? "screen" : "microphone"; }
  // Guarded by Watched::mutex:
  PartLook look;
  Lines progress_lines;
  ProgressReader progress;
  std::uint64_t frames = 0;  // pictures ffmpeg counted
  ErrorLines errors;         // for the debug log
};

// What the recorder and its watcher threads share. The watchers hold it too, so that watchers
// left behind by a stop that could not end ffmpeg outlive the recorder safely.
struct Watched {
  Watched(std::vector<std::unique_ptr<Part>> parts, std::filesystem::path output,
          std::filesystem::path sound_file, Clock::time_point started,
          std::chrono::system_clock::time_point clock_zero, FfmpegLimits limits)
      : parts(std::move(parts)),
        output(std::move(output)),
        sound_file(std::move(sound_file)),
        started(started),
        clock_zero(clock_zero),
        limits(limits) {}
  const std::vector<std::unique_ptr<Part>> parts;  // the picture first
  const std::filesystem::path output;
  const std::filesystem::path sound_file;  // empty without sound
  const Clock::time_point started;
  const std::chrono::system_clock::time_point clock_zero;  // the parts' stamps count from it
  const FfmpegLimits limits;
  std::optional<std::uintmax_t> volume_limit;  // the folder's largest file; set before watching
  std::mutex mutex;
  std::condition_variable changed;  // a part was looked at, ended or the recording ended
  // Guarded by mutex:
  bool folder_there = true;
  std::optional<std::uintmax_t> free_bytes;
  std::optional<EndCause> ended;   // the recording ended by itself
  std::optional<Instant> stop_at;  // the stop, or the recording's own end
  double stop_clock = 0;           // the same on the parts' clock
  bool discard = false;
  std::optional<Instant> zero;  // the first picture
  std::vector<std::pair<Instant, Instant>> stills;
  std::function<void(const std::string&)> on_end;
  std::function<void(const std::string&)> told;
  std::vector<std::string> untold;  // notices from before anyone listened

  Part& picture() const { return *parts.front(); }
  Part* sound() const { return parts.size() > 1 ? parts.back().get() : nullptr; }
  bool parted() const { return picture().file != output; }
  Instant instant(Clock::time_point when) const { return seconds_between(started, when); }
  Clock::time_point time_of(Instant at) const {
    return started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
  }

  // Under mutex: the parts as last seen.
  Look look(Stage stage, Instant now) const {
    Look look;
    look.stage = stage;
    look.now = now;
    look.zero = zero;
    look.output = output.string();
    look.folder = output.parent_path().string();
    look.picture = picture().look;
    if (const Part* part = sound()) look.sound = part->look;
    look.parted = parted();
    look.folder_there = folder_there;
    look.free_bytes = free_bytes;
    look.stall = std::chrono::duration<double>(limits.stall).count();
    look.quit_wait = std::chrono::duration<double>(limits.quit_wait).count();
    look.late_sound = std::chrono::duration<double>(limits.late_sound).count();
    look.ended = ended;
    look.stop_at = stop_at;
    look.stop_clock = stop_clock;
    look.discard = discard;
    look.pictures_counted = picture().frames > 0 || picture().look.reach.has_value();
    for (const auto& [from, to] : stills) {
      look.stills.emplace_back(std::max(0.0, from - zero.value_or(0)),
                               std::max(0.0, to - zero.value_or(0)));
    }
    return look;
  }

  // `when` on the parts' clock (seconds).
  double parts_clock(Clock::time_point when) const {
    const auto wall =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - when);
    return std::chrono::duration<double>(wall - clock_zero).count();
  }

  // Under mutex: the stop's (or the end's) instant; the parts keep what they hold up to it.
  void mark_stop(Clock::time_point when) {
    if (stop_at) return;
    stop_at = instant(when);
    stop_clock = parts_clock(when);
  }

  // Under mutex: sends what `plan` says to the parts that still run.
  void signal(const Plan& plan, Instant now) {
    auto send = [&](Part* part, bool interrupt, bool kill) {
      if (!part || !part->look.running) return;
      if (kill) {
        part->child->signal(SIGKILL);
        part->look.killed_at = now;
      } else if (interrupt) {
        part->child->signal(SIGINT);
        part->look.interrupted_at = now;
      }
    };
    send(&picture(), plan.interrupt_picture, plan.kill_picture);
    const Part* microphone = sound();
    if (microphone && microphone->look.running && (plan.interrupt_sound || plan.kill_sound)) {
      util::debug_line(fmt::format(
          "the microphone's part is {} {:.0f} ms after the stop; its file's sound reaches {}, "
          "and was at most {:.0f} ms behind the clock",
          plan.kill_sound ? "killed" : "told to finish", (now - stop_at.value_or(now)) * 1000,
          microphone->look.reach
              ? fmt::format("{:+.0f} ms from the stop", (*microphone->look.reach - stop_clock) * 1000)
              : std::string("nowhere"),
          microphone->look.lag * 1000));
    }
    send(sound(), plan.interrupt_sound, plan.kill_sound);
  }

  bool all_ended() const {
    return std::none_of(parts.begin(), parts.end(),
                        [](const auto& part) { return part->look.running; });
  }
};

// The largest file a volume holds when it is smaller than any recording's could grow: the 4 GiB
// of a FAT volume. None for others.
std::optional<std::uintmax_t> volume_file_limit(const std::filesystem::path& folder) {
  const long bits = ::pathconf(folder.c_str(), _PC_FILESIZEBITS);
  if (bits > 0 && bits <= 32) return (std::uintmax_t{1} << 32) - 1;
  return std::nullopt;
}

// The file size limit of a running process (it may differ from this program's); none when it has
// none or cannot be read.
std::optional<std::uintmax_t> process_file_limit(pid_t pid) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return limit.rlim_cur;
}

// What one look at a part found, taken without the lock: a hung network folder must not hold the
// stop.
struct Seen {
  bool exited = false;
  bool worked = false;            // its CPU time grew
  std::string progress;           // what it wrote on its progress output
  std::vector<std::string> said;  // its complete lines on standard error, for the debug log
  bool there = false;             // its file
  std::uintmax_t size = 0;
  std::optional<double> reach;
  Clock::time_point at;  // when its file's reach was read
  std::optional<std::uintmax_t> size_limit;
  bool folder_there = true;
  std::optional<std::uintmax_t> free_bytes;
};

// One part as its watcher sees it, look after look: its outputs, its CPU time, its file.
class PartEyes {
 public:
  PartEyes(Part& part, std::optional<std::uintmax_t> volume_limit)
      : part_(part), reach_(part.file), volume_limit_(volume_limit) {}

  // Waits up to a watch interval for its output, then looks at the process and its file.
  Seen look() {
    Seen seen;
    platform::ChildText text = part_.child->read_output(wait_of(kWatchInterval));
    const std::optional<std::uint64_t> cpu = part_.child->cpu_ticks();
    // Read before the child is reaped: its pid is its own until then.
    if (const auto limit = process_file_limit(part_.child->pid())) process_limit_ = limit;
    seen.exited = part_.child->poll() == platform::ChildState::kExited;
    for (int i = 0; seen.exited && (text.out_open || text.err_open) && i < 20; ++i) {
      // Its last lines are still in the pipes.
      const platform::ChildText rest = part_.child->read_output(wait_of(kDrainInterval));
      text.out += rest.out;
      text.err += rest.err;
      text.out_open = rest.out_open;
      text.err_open = rest.err_open;
    }
    seen.progress = std::move(text.out);
    seen.said = err_lines_.add(text.err);
    seen.worked = cpu && cpu_ && *cpu >= *cpu_ + kWorkTicks;
    if (!cpu_ || seen.worked) cpu_ = cpu;

    std::error_code error;
    seen.size = std::filesystem::file_size(part_.file, error);
    // An error other than its absence (out of files) says nothing: it counts as there.
    seen.there = !error || error != std::errc::no_such_file_or_directory;
    if (error) seen.size = 0;
    seen.reach = reach_.update();
    seen.at = Clock::now();
    seen.size_limit = process_limit_;
    if (volume_limit_)
      seen.size_limit = std::min(process_limit_.value_or(*volume_limit_), *volume_limit_);
    const auto folder = part_.file.parent_path();
    seen.folder_there = std::filesystem::exists(folder, error) || error;
    if (const auto space = std::filesystem::space(folder, error); !error) {
      seen.free_bytes = space.available;
    }
    return seen;
  }

 private:
  Part& part_;
  Lines err_lines_;
  platform::FragmentReach reach_;
  const std::optional<std::uintmax_t> volume_limit_;
  std::optional<std::uint64_t> cpu_;
  std::optional<std::uintmax_t> process_limit_;
};

// Under the lock: keeps what `seen` says of `part` at `now`. Answers lines for the debug log.
std::vector<std::string> take_look(Watched& w, Part& part, const Seen& seen, Instant now) {
  std::vector<std::string> debug;
  bool counted = false;
  for (const auto& line : part.progress_lines.add(seen.progress)) {
    counted = part.progress.add(line, part.frames) || counted;
  }
  for (const auto& line : seen.said) part.errors.add(line);
  PartLook& look = part.look;
  const bool grew = seen.there && seen.size > look.size;
  if (grew && look.file_seen) look.step = std::max(look.step, seen.size - look.size);
  look.file_seen = look.file_seen || (seen.there && seen.size > 0);
  look.file_there = seen.there;
  look.size = seen.size;
  if (!w.stop_at && seen.reach) {
    if (!look.held_from) look.held_from = now;
    look.lag = std::max(look.lag, w.parts_clock(seen.at) - *seen.reach);
  }
  look.reach = seen.reach;
  look.size_limit = seen.size_limit;
  if (seen.worked || grew || counted) look.worked_at = now;
  // The stop decides from how it moved up to the stop.
  if ((grew || counted) && !w.stop_at) {
    if (!look.moved_at) {
      debug.push_back(fmt::format("ffmpeg's {} part wrote its first {} {:.0f} ms after its start",
                                  part.name(), part.role == Role::kPicture ? "picture" : "sound",
                                  now * 1000));
    } else if (now - *look.moved_at >= kQuietWorthLogging) {
      debug.push_back(fmt::format("ffmpeg's {} part wrote nothing for {:.1f} s", part.name(),
                                  now - *look.moved_at));
    }
    if (part.role == Role::kPicture) {
      if (!w.zero) w.zero = now;
      if (look.moved_at && now - *look.moved_at >= kPictureGap) {
        w.stills.emplace_back(*look.moved_at, now);
      }
    }
    look.moved_at = now;
  }
  if (seen.exited && look.running) {
    look.running = false;
    look.ended_at = now;
    look.end_signal = part.child->end_signal();
    debug.push_back(fmt::format("ffmpeg's {} part ended ({}): {}", part.name(),
                                part.child->ending(), part.errors.joined()));
  }
  w.folder_there = seen.folder_there;
  if (seen.free_bytes) w.free_bytes = seen.free_bytes;
  return debug;
}

// What the plan asked at a look, to be carried out without the lock.
struct Asked {
  std::vector<std::string> debug;
  std::vector<std::string> notices;
  std::function<void(const std::string&)> told;
  std::optional<std::string> end;
  std::function<void(const std::string&)> on_end;
};

// Under the lock: asks the plan about the running recording and keeps its answer. A recording
// that ends by itself is stopped at that instant: the picture finishes its file at once, the
// sound once it holds what came until then.
Asked ask_plan(Watched& w, Instant now) {
  Asked asked;
  const Plan plan = plan_recording(w.look(Stage::kRunning, now));
  w.picture().look.told = plan.picture_told;
  if (Part* sound = w.sound()) sound->look.told = plan.sound_told;
  if (plan.end) {
    w.ended = plan.end;
    w.mark_stop(w.time_of(now));
    asked.end = end_words(*plan.end, w.look(Stage::kRunning, now));
    asked.debug.push_back("the recording ended by itself: " + *asked.end);
    asked.on_end = std::move(w.on_end);
    w.signal(plan_recording(w.look(Stage::kStopping, now)), now);
  }
  asked.notices = plan.notices;
  if (!asked.notices.empty()) {
    asked.told = w.told;
    if (!asked.told) w.untold.insert(w.untold.end(), asked.notices.begin(), asked.notices.end());
  }
  return asked;
}

// A watcher thread's body: the only reader of one part's outputs and its only reaper. Look after
// look it takes what it sees of the part, asks the plan, and tells what the plan says.
void watch_part(const std::shared_ptr<Watched>& w, Part& part) {
  PartEyes eyes(part, w->volume_limit);
  while (true) {
    const Seen seen = eyes.look();
    for (const auto& line : seen.said) {
      util::debug_line(fmt::format("[ffmpeg, {}] {}", part.name(), line));
    }
    Asked asked;
    {
      std::lock_guard lock(w->mutex);
      const Instant now = w->instant(Clock::now());
      const auto debug = take_look(*w, part, seen, now);
      asked = ask_plan(*w, now);
      asked.debug.insert(asked.debug.begin(), debug.begin(), debug.end());
    }
    w->changed.notify_all();
    for (const auto& line : asked.debug) util::debug_line(line);
    if (asked.told) {
      for (const auto& notice : asked.notices) asked.told(notice);
    }
    if (asked.end && asked.on_end) asked.on_end(*asked.end);
    if (seen.exited) return;
  }
}

// The ffmpeg processes of a recording and a watcher thread for each, which reads its progress
// and error output (a pipe nobody reads would stall ffmpeg). The stop ends them as the plan says,
// joins the parts, when there are two, and says what the recording lacks.
class FfmpegRecorder final : public Recorder {
 public:
  FfmpegRecorder(std::vector<std::unique_ptr<Part>> parts, std::filesystem::path output,
                 std::filesystem::path sound_file, Clock::time_point started,
                 std::chrono::system_clock::time_point clock_zero, const FfmpegLimits& limits)
      : w_(std::make_shared<Watched>(std::move(parts), std::move(output), std::move(sound_file),
                                     started, clock_zero, limits)) {
    w_->volume_limit = volume_file_limit(w_->output.parent_path());
  }
  ~FfmpegRecorder() override {
    // Stopped already (its watchers joined or left to end with ffmpeg), or never watched.
    if (watchers_.empty()) return;
    std::unique_lock lock(w_->mutex);
    w_->mark_stop(Clock::now());
    for (const auto& part : w_->parts) {
      if (part->look.running) part->child->signal(SIGKILL);
    }
    const bool ended =
        w_->changed.wait_for(lock, wait_of(kKillWait), [&] { return w_->all_ended(); });
    lock.unlock();
    end_watchers(ended);
  }

  std::expected<void, std::string> start_watchers() {
    for (const auto& part : w_->parts) {
      try {
        watchers_.emplace_back([w = w_, part = part.get()] { watch_part(w, *part); });
      } catch (const std::system_error& error) {
        for (const auto& each : w_->parts) each->child->kill_and_wait();
        {
          std::lock_guard lock(w_->mutex);
          for (const auto& each : w_->parts) each->look.running = false;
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
    if (!w_->parted()) return {};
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

  std::optional<std::string> stop() override { return finish(false); }
  void discard() override { (void)finish(true); }
  bool failed() const override { return failed_; }
  bool still_writing() const override { return still_writing_; }
  bool parts_left() const override { return parts_left_; }
  KeptCause kept_cause() const override { return kept_cause_; }
  bool folder_unflushed() const override { return folder_unflushed_; }

  void watch(std::function<void(const std::string&)> ended) override {
    std::optional<std::string> cause;
    {
      std::lock_guard lock(w_->mutex);
      if (w_->ended) {
        cause = end_words(*w_->ended, w_->look(Stage::kRunning, w_->instant(Clock::now())));
      } else if (!w_->stop_at) {
        w_->on_end = std::move(ended);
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
  // Under w_->mutex: from `asked` on, nothing the parts record belongs in the file; each is
  // told to finish its file as the plan says (the picture at once).
  void begin_stop(Clock::time_point asked) {
    w_->mark_stop(asked);
    w_->on_end = nullptr;
    const Instant now = w_->instant(Clock::now());
    w_->signal(plan_recording(w_->look(Stage::kStopping, now)), now);
  }

  // Ends the parts, then keeps, joins or removes their files as the plan says.
  std::optional<std::string> finish(bool discard) {
    Look look = end_parts(discard);
    Plan plan = plan_recording(look);
    if (plan.cut_picture) cut(w_->picture().file);
    if (plan.cut_sound) cut(w_->sound_file);
    if (plan.join) {
      look.joined = join(look);
      plan = plan_recording(look);
    } else if (plan.look_at_output) {
      look_at_output(w_->output, look);
      plan = plan_recording(look);
    }
    carry_out(plan);
    if (plan.mark) kept_cause_ = kept_cause_of(look);
    return plan.words;
  }

  // Why the parts stay apart for a later join: the join found no room or failed, or the sound
  // part had not ended.
  static KeptCause kept_cause_of(const Look& look) {
    if (look.joined && !*look.joined) {
      return look.joined->error() == platform::JoinFailure::kNoSpace ? KeptCause::kNoSpace
                                                                     : KeptCause::kOther;
    }
    if (look.sound && look.sound->running) return KeptCause::kSoundLate;
    return KeptCause::kOther;
  }

  // Sends each part what the plan says, look after look, until they ended or cannot be ended.
  // Answers the last look at them.
  Look end_parts(bool discard) {
    std::unique_lock lock(w_->mutex);
    w_->discard = discard;
    begin_stop(Clock::now());
    while (true) {
      const Instant now = w_->instant(Clock::now());
      const Plan plan = plan_recording(w_->look(Stage::kStopping, now));
      w_->signal(plan, now);
      if (plan.ended) break;
      w_->changed.wait_until(lock, w_->time_of(plan.look_again.value_or(now + kKillWait)));
    }
    const Look look = w_->look(Stage::kEnded, w_->instant(Clock::now()));
    const bool ended = w_->all_ended();
    std::string endings;
    for (const auto& part : w_->parts) {
      endings += fmt::format(
          "{}{} {}", endings.empty() ? "" : ", ", part->name(),
          part->look.running
              ? std::string("still running")
              : fmt::format("{} {:.0f} ms after the stop", part->child->ending(),
                            (part->look.ended_at.value_or(look.now) - *look.stop_at) * 1000));
    }
    lock.unlock();
    end_watchers(ended);
    util::debug_line(fmt::format("ffmpeg ended {:.0f} ms after the stop{} ({})",
                                 (look.now - *look.stop_at) * 1000,
                                 discard ? ", to be discarded" : "", endings));
    return look;
  }

  void carry_out(const Plan& plan) {
    std::error_code error;
    if (plan.output == Fate::kRemove) std::filesystem::remove(w_->output, error);
    if (w_->parted() && plan.picture_part == Fate::kRemove) {
      std::filesystem::remove(w_->picture().file, error);
    }
    if (!w_->sound_file.empty() && plan.sound_part == Fate::kRemove) {
      std::filesystem::remove(w_->sound_file, error);
    }
    // ffmpeg wrote a recording without sound itself: on the disk before its mark goes.
    if (!w_->parted() && plan.output == Fate::kKeep && !plan.still_writing &&
        std::filesystem::exists(w_->output, error)) {
      if (auto durable = platform::make_durable(w_->output); !durable) {
        util::debug_line("the recording may not survive a power loss: " + durable.error().text);
      }
    }
    failed_ = plan.failed;
    still_writing_ = plan.still_writing;
    parts_left_ = plan.mark;
    folder_unflushed_ = plan.mark_unflushed;
  }

  static void cut(const std::filesystem::path& file) {
    if (auto kept = platform::keep_interrupted_mp4(file); !kept) {
      util::debug_line(fmt::format("ffmpeg's file at its end: {}", kept.error()));
    }
  }

  // What the output holds (without sound), into `look`.
  static void look_at_output(const std::filesystem::path& file, Look& look) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error == std::errc::no_such_file_or_directory || (!error && size == 0)) {
      look.content = Content::kNoPictures;
      return;
    }
    if (const auto content = platform::probe_video(file)) {
      look.content = content->frames > 0 ? Content::kPictures : Content::kNoPictures;
      look.output_frames = content->frames;
      look.output_seconds = content->seconds;
      return;
    }
    // A probe that failed on a file that gives its first byte failed on what it holds.
    std::ifstream in(file, std::ios::binary);
    look.content = in && in.peek() != std::ifstream::traits_type::eof() ? Content::kNotPlayable
                                                                        : Content::kUnreadable;
  }

  // Joins the parts into the output; the sound when its part ended (one that still runs is not
  // read while it writes).
  std::expected<platform::JoinedRecording, platform::JoinFailure> join(const Look& look) {
    std::optional<std::filesystem::path> sound;
    if (look.sound && !look.sound->running && look.sound->file_there) sound = w_->sound_file;
    const auto started = Clock::now();
    auto joined = platform::join_recording(w_->picture().file, sound, w_->output,
                                           look.stop_clock + kSoundPastStop);
    util::debug_line(fmt::format("joined the picture and the sound in {:.0f} ms{}",
                                 seconds_between(started, Clock::now()) * 1000,
                                 joined ? "" : ": " + joined.error().text));
    if (!joined) return std::unexpected(joined.error().kind);
    if (joined->sound_problem)
      util::debug_line("the sound was left out: " + *joined->sound_problem);
    util::debug_line(fmt::format(
        "the recording holds {} pictures, {:.2f} s; sound {}", joined->frames, joined->seconds,
        joined->sound
            ? fmt::format("from {:.2f} s to {:.2f} s", joined->sound_from, joined->sound_to)
            : std::string("none")));
    return *joined;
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
  bool failed_ = false;         // set by stop
  bool still_writing_ = false;  // set by stop
  bool parts_left_ = false;     // set by stop
  KeptCause kept_cause_ = KeptCause::kNone;  // set by stop
  bool folder_unflushed_ = false;            // set by stop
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
    command.end_limit = wait_of(kEndLimit);
    command.end_progress_file = file;
    command.end_signal = SIGTERM;
    command.end_stall = wait_of(kEndStall);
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
  auto recorder = std::make_unique<FfmpegRecorder>(
      std::move(made), output, parts.sound ? parts.sound_file : std::filesystem::path(), started,
      parts.clock_zero, limits);
  if (auto watched = recorder->start_watchers(); !watched) return std::unexpected(watched.error());
  if (without_sound) {
    recorder->tell_later(
        "The microphone could not be recorded: the recording goes on without sound.");
  }
  return std::unique_ptr<Recorder>(std::move(recorder));
}

}  // namespace brimlow::record
