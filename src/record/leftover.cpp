// The marks of running recordings, and what a later start does with a recording whose program
// ended during it (a crash, a kill, a power cut): keep it, make it play, say so once. A recording
// whose parts cannot be joined yet keeps its mark, and every later start tries again. A mark names
// its owner, which holds a lock on it while the recording runs: a start touches only what is dead.

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/files/durable_file.hpp"
#include "platform/mp4/join.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "record/ffmpeg.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"
#include "util/os_error.hpp"
#include "util/thread.hpp"

namespace brimlow::record {
namespace {

// One file in the configuration folder per recording, named from the recording: a recording
// that waits for room to be joined keeps its mark while new ones are made beside it.
constexpr std::string_view kMarksFolder = "recordings-in-progress";
constexpr std::string_view kMarkExtension = ".mark";
// The single mark of earlier versions: read as one more mark, and never written again.
constexpr std::string_view kOldMarkName = "recording-in-progress";
// A leftover ffmpeg is interrupted so that it finishes its file; one that has not within this is
// killed. Its file then ends in a cut fragment, which the repair below takes off. Longer than the
// time the recorder's own watcher gives it when the program dies, so that a start soon after a
// crash does not cut what that ffmpeg is still finishing.
constexpr auto kLeftoverGrace = std::chrono::seconds(25);
// File systems keep the time of a write as coarsely as this (FAT: two seconds).
constexpr auto kWriteTimeGrain = std::chrono::seconds(2);
// What a start writes in a mark once it has ended the recorder the mark names.
constexpr std::string_view kRecorderEnded = "recorder ended";
constexpr std::size_t kMarkNameLength = 100;  // of the recording's name in its mark's name

// This process and the boot and machine it runs on, as a mark names its owner.
struct Owner {
  platform::ProcessId process;
  std::string boot;  // /proc/sys/kernel/random/boot_id: another boot of the same machine differs
  std::string host;
};

const Owner& this_owner() {
  static const Owner owner = [] {
    Owner made;
    made.process = {::getpid(), platform::process_start_time(::getpid()).value_or(0)};
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::getline(in, made.boot);
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) made.host = name;
    return made;
  }();
  return owner;
}

bool is_boot_id(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

constexpr std::string_view kUnflushedWord = "unflushed";
constexpr std::pair<KeptCause, std::string_view> kCauseWords[] = {
    {KeptCause::kNoSpace, "room"},
    {KeptCause::kSoundLate, "sound"},
    {KeptCause::kOther, "other"},
    {KeptCause::kQuit, "quit"},
    {KeptCause::kUnflushed, kUnflushedWord},
};

// A mark: the file's path on the first line; then a line "owner {pid} {start time} {boot id}
// {host}" naming the program that records it; a line "{pid} {start time}" for each process that
// writes the recording when that is not the program, and a line "part {path}" for each file that
// the stop would have joined into it; once the stop kept the parts apart, "kept {cause}"; and
// once a start has ended those processes, "recorder ended". Earlier versions wrote no owner, no
// cause and no end, and skip those lines.
struct Mark {
  std::filesystem::path path;
  std::optional<Owner> owner;
  std::vector<platform::ProcessId> writers;
  bool recorder_ended = false;
  std::optional<std::filesystem::path> picture;
  std::optional<std::filesystem::path> sound;
  std::optional<KeptCause> kept;
  bool parted() const { return picture || sound; }
};

std::optional<Owner> read_owner(const std::string& rest) {
  std::istringstream fields(rest);
  Owner owner;
  if (!(fields >> owner.process.pid >> owner.process.start_time >> owner.boot) ||
      owner.process.pid <= 0 || !is_boot_id(owner.boot)) {
    return std::nullopt;
  }
  std::getline(fields >> std::ws, owner.host);
  return owner;
}

Mark read_mark(const std::string& text) {
  Mark mark;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  mark.path = line;
  // Only a recording's own name, and only its own parts: a mark edited by hand must not make
  // this program join, write or remove some other file.
  const bool recording = mark.path.is_absolute() && mark.path.extension() == ".mp4" &&
                         mark.path.filename().string().size() > 4;
  if (!recording) return {};
  while (std::getline(lines, line)) {
    if (line.starts_with("part ")) {
      const std::filesystem::path part = line.substr(5);
      if (part == part_file(mark.path, "picture")) mark.picture = part;
      if (part == part_file(mark.path, "sound")) mark.sound = part;
      continue;
    }
    if (line.starts_with("owner ")) {
      mark.owner = read_owner(line.substr(6));
      continue;
    }
    if (line.starts_with("kept ")) {
      for (const auto& [cause, word] : kCauseWords) {
        if (line.substr(5) == word) mark.kept = cause;
      }
      continue;
    }
    if (line == kRecorderEnded) {
      mark.recorder_ended = true;
      continue;
    }
    platform::ProcessId writer;
    if ((std::istringstream(line) >> writer.pid >> writer.start_time) && writer.pid > 0) {
      mark.writers.push_back(writer);
    }
  }
  return mark;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Adds `line` to the end of the mark, in place: a full disk (the usual reason a stop keeps the
// parts) refuses the mark's new copy, yet mostly takes a line in what its last block has left.
std::expected<void, std::string> append_to_mark(const std::filesystem::path& mark,
                                                std::string_view line) {
  const int fd = ::open(mark.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot write {}: {}", mark.string(), util::os_error_text(errno)));
  }
  std::optional<std::string> failure = platform::write_all(fd, line);
  if (!failure && ::fsync(fd) != 0) failure = util::os_error_text(errno);
  ::close(fd);
  if (failure) return std::unexpected(fmt::format("cannot write {}: {}", mark.string(), *failure));
  return {};
}

// The lock on a mark, in "{mark}.lock" beside it: held by the recording's owner while it records
// and by a start while it settles the recording. Closed on exec, so that no recorder process
// inherits it; the kernel lets it go when its holder dies, however it dies.
class MarkLock {
 public:
  enum class State : std::uint8_t {
    kTaken,    // held here now
    kHeld,     // another holds it
    kUnknown,  // cannot be told (no lock file, or no locks on that file system)
  };
  static MarkLock take(const std::filesystem::path& mark) {
    const std::filesystem::path file = mark.native() + ".lock";
    // A holder that lets go removes the file first: a lock taken on a file that is no longer
    // there under its name is taken again on the file that is.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return MarkLock(file, -1, State::kUnknown);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return MarkLock(file, -1, held ? State::kHeld : State::kUnknown);
      }
      struct stat locked {};
      struct stat named {};
      if (::fstat(fd, &locked) == 0 && ::stat(file.c_str(), &named) == 0 &&
          locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
        return MarkLock(file, fd, State::kTaken);
      }
      ::close(fd);
    }
    return MarkLock(file, -1, State::kUnknown);
  }
  MarkLock(MarkLock&& other) noexcept
      : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)), state_(other.state_) {}
  MarkLock& operator=(MarkLock&&) = delete;
  // Closed alone, as a holder that dies leaves it: its file stays for the next holder.
  ~MarkLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  State state() const { return state_; }
  // Lets go of it, its file first.
  void release() {
    if (fd_ < 0) return;
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    ::close(std::exchange(fd_, -1));
  }

 private:
  MarkLock(std::filesystem::path file, int fd, State state)
      : file_(std::move(file)), fd_(fd), state_(state) {}
  std::filesystem::path file_;
  int fd_ = -1;
  State state_ = State::kUnknown;
};

// The locks of the marks this program holds, by mark; let go with the program.
struct HeldMarks {
  std::mutex mutex;
  std::map<std::filesystem::path, MarkLock> locks;
};

HeldMarks& held_marks(shell::App& app) {
  (void)app.manage<HeldMarks>();
  return *app.try_state<HeldMarks>();
}

void hold(shell::App& app, const std::filesystem::path& mark, MarkLock lock) {
  HeldMarks& held = held_marks(app);
  std::lock_guard guard(held.mutex);
  held.locks.erase(mark);
  held.locks.emplace(mark, std::move(lock));
}

// Lets go of the mark's lock, if this program holds it, outside the state's lock.
void let_go(shell::App& app, const std::filesystem::path& mark) {
  HeldMarks& held = held_marks(app);
  std::optional<MarkLock> lock;
  {
    std::lock_guard guard(held.mutex);
    auto found = held.locks.find(mark);
    if (found == held.locks.end()) return;
    lock.emplace(std::move(found->second));
    held.locks.erase(found);
  }
  lock->release();
}

// Whose a marked recording is, as a start sees it.
enum class Verdict : std::uint8_t {
  kDead,       // its program ended, or let it go at its stop: this start settles it
  kLive,       // its program still records it
  kElsewhere,  // made on another machine, whose programs this one cannot see
};

// The mark was written in this boot, so that the process numbers and start times it names mean
// what they meant then. One of another boot, or of an earlier version (which does not say), names
// processes that may all be gone.
bool of_this_boot(const Mark& mark) {
  const Owner& here = this_owner();
  return mark.owner && !here.boot.empty() && mark.owner->boot == here.boot;
}

Verdict judge(const Mark& mark, MarkLock::State lock) {
  const Owner& here = this_owner();
  const bool this_boot = of_this_boot(mark);
  if (mark.owner && !this_boot && mark.owner->host != here.host) return Verdict::kElsewhere;
  if (lock == MarkLock::State::kHeld) return Verdict::kLive;
  // Without an owner it was marked by an earlier version, which took no lock: dead, as it
  // always was taken to be. A process of another boot is gone.
  if (!this_boot || mark.kept) return Verdict::kDead;
  if (mark.owner->process == here.process) return Verdict::kDead;  // not held: not recording it
  // Its lock is free, yet its program runs: between its mark and its lock, or on a file system
  // without locks. It is left to that program.
  return platform::process_runs(mark.owner->process) ? Verdict::kLive : Verdict::kDead;
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

// "{name}.{hash of the whole path}.mark": one per recording, whatever folder it is saved in.
std::string mark_name(const std::filesystem::path& absolute) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const unsigned char c : absolute.native()) {
    hash = (hash ^ c) * 0x100000001b3ULL;
  }
  return fmt::format("{}.{:016x}{}", absolute.filename().native().substr(0, kMarkNameLength), hash,
                     kMarkExtension);
}

std::optional<std::filesystem::path> marks_folder(shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::nullopt;
  return *folder / kMarksFolder;
}

// The marks to look at, oldest kind first.
std::vector<std::filesystem::path> mark_files(shell::App& app) {
  std::vector<std::filesystem::path> files;
  auto config = app.config_dir();
  if (!config) return files;
  std::error_code error;
  if (std::filesystem::is_regular_file(*config / kOldMarkName, error)) {
    files.push_back(*config / kOldMarkName);
  }
  std::vector<std::filesystem::path> marks;
  for (const auto& entry : std::filesystem::directory_iterator(*config / kMarksFolder, error)) {
    const std::string name = entry.path().filename().native();
    if (!entry.is_regular_file(error)) continue;
    if (name.ends_with(kMarkExtension)) {
      marks.push_back(entry.path());
    } else if (name.ends_with(".tmp")) {
      // A mark's write cut short: nothing of this run writes marks before this check is done.
      std::filesystem::remove(entry.path(), error);
    }
  }
  std::sort(marks.begin(), marks.end());
  files.insert(files.end(), marks.begin(), marks.end());
  return files;
}

// What this start did with one marked recording.
struct Recovery {
  bool keep_mark = false;                // not done: the next start tries again
  std::optional<std::string> mark_line;  // added to the mark kept for the next start
  std::string said;                      // for standard error; empty: said already
  std::optional<std::string> note;       // told the user: kept
  std::optional<std::string> failure;    // told the user: not kept, or not yet
};

// Until when a recording cut short by the program's end may have had its recorder at work, as a
// start can tell: the last write to its mark, its file or its parts (a start time as a process
// holds it). None when the groups of its gone writers are not to be followed by their numbers:
// a mark of another boot (its start times compare with nothing), one whose stop ended its
// recorder (kept at its stop, or left by a Quit, whose recorder ends on its own) and one whose
// recorder a start has ended already. By then the number may have come round to another
// program's group.
std::optional<std::uint64_t> recorder_ran_until(const std::filesystem::path& file,
                                                const Mark& mark) {
  if (!of_this_boot(mark) || mark.kept || mark.recorder_ended) return std::nullopt;
  std::optional<std::filesystem::file_time_type> last;
  for (const auto& written :
       {std::optional(file), std::optional(mark.path), mark.picture, mark.sound}) {
    if (!written) continue;
    std::error_code error;
    const auto at = std::filesystem::last_write_time(*written, error);
    if (!error && (!last || at > *last)) last = at;
  }
  if (!last) return std::nullopt;
  return platform::start_time_at(std::chrono::file_clock::to_sys(*last) + kWriteTimeGrain);
}

// Ends the marked recorder's processes with what they started when they still run, and waits
// for them. What one started and left in its process group is ended also when that process has
// ended itself, when the group's members started by `ran_until`: a helper left there may still
// write the files. False when one could not be ended.
bool end_leftover_recorder(const Mark& mark, std::optional<std::uint64_t> ran_until) {
  bool all = true;
  for (const auto& writer : mark.writers) {
    const bool runs = platform::process_runs(writer);
    if (!runs && !ran_until) continue;
    const std::string what =
        runs ? fmt::format("the recorder (process {})", writer.pid)
             : fmt::format("what the recorder (process {}, ended) started", writer.pid);
    switch (platform::end_process(writer, SIGINT, kLeftoverGrace, ran_until)) {
      case platform::EndOutcome::kNotRunning: break;
      case platform::EndOutcome::kEnded:
        util::write_diagnostic("[record] ",
                               fmt::format("ended {} left running by the program that ended "
                                           "during the recording {}",
                                           what, mark.path.string()));
        break;
      case platform::EndOutcome::kKilled:
        util::write_diagnostic("[record] ",
                               fmt::format("killed {} left running by the program that ended "
                                           "during the recording {}: it did not finish within "
                                           "{} s",
                                           what, mark.path.string(), kLeftoverGrace.count()));
        break;
      case platform::EndOutcome::kStillRuns:
        util::write_diagnostic(
            "[record] ", fmt::format("{} of the recording {} cut short when the program ended "
                                     "still runs and could not be ended; the file is left as it "
                                     "is",
                                     what, mark.path.string()));
        all = false;
        break;
    }
  }
  return all;
}

// The joined file stands under the recording's name: a placeholder left empty goes (a later
// join makes the file anew), a file with anything in it stays.
void remove_if_empty(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error) &&
      std::filesystem::file_size(path, error) == 0 && !error) {
    std::filesystem::remove(path, error);
  }
}

// The file plays: it holds pictures.
std::optional<platform::VideoContent> pictures_in(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::file_size(path, error) == 0 || error) return std::nullopt;
  auto content = platform::probe_video(path);
  if (!content || content->frames == 0) return std::nullopt;
  return *content;
}

// What became of the recording before this start, as the words say it.
std::string_view story(const Mark& mark) {
  if (!mark.kept) return "cut short when the program ended";
  switch (*mark.kept) {
    case KeptCause::kNoSpace: return "kept as parts at its stop because the disk was full";
    case KeptCause::kSoundLate: return "kept as parts at its stop because its sound was late";
    case KeptCause::kQuit: return "left unfinished when Brimlow was quit during its stop";
    case KeptCause::kUnflushed:
      return "whose folder could not be flushed to the disk after its join";
    case KeptCause::kNone:
    case KeptCause::kOther: break;
  }
  return "kept as parts at its stop because they could not be joined";
}

Recovery kept(const Mark& mark, double seconds, bool sound) {
  const std::string path = mark.path.string();
  Recovery done;
  const std::string play =
      fmt::format("{:.1f} s play, {}", seconds, sound ? "with its sound" : "without sound");
  done.said = mark.kept ? fmt::format("made the recording {} ({}) into one file: {}", path,
                                      story(mark), play)
                        : fmt::format("kept the recording {}: {} ({})", story(mark), path, play);
  done.note = mark.kept ? fmt::format("The recording {}, {}, is now one file{}.", path, story(mark),
                                      sound ? " with its sound" : "")
                        : fmt::format("The recording {} was kept: {}", story(mark), path);
  return done;
}

Recovery nothing_kept(const Mark& mark, std::string_view why) {
  Recovery done;
  done.said = fmt::format("the recording {} {} {}", mark.path.string(), story(mark), why);
  done.failure = fmt::format("The recording {}, {}, held no picture: nothing of it could be kept.",
                             mark.path.string(), story(mark));
  return done;
}

// A recording whose parts could not be joined: they stay, with their mark, for the next start.
// `played`: the recording plays already, only without the sound that stays apart. Kept, so told
// as such: the parts are joined only when the program starts, so the words promise no sooner.
Recovery waits(const Mark& mark, const platform::JoinError& error, bool played) {
  const std::string path = mark.path.string();
  Recovery done;
  done.keep_mark = true;
  done.said = fmt::format(
      "the recording {} {} could not be made into one file ({}); its parts are kept beside it and "
      "joined at the next start",
      path, story(mark), error.text);
  const std::string_view when = error.kind == platform::JoinFailure::kNoSpace
                                    ? "when Brimlow next starts with room on the disk"
                                    : "when Brimlow next starts; it tries again at each start";
  const std::string head = fmt::format("The recording {}, {},", path, story(mark));
  done.note =
      played ? fmt::format(
                   "{} plays without its sound for now: the sound is kept apart and will be added "
                   "{}.",
                   head, when)
             : fmt::format("{} is kept as parts and will be made into one file {}.", head, when);
  return done;
}

// Flushes the folder of the recording's file to the disk, so that its name survives a power loss.
// A file system that cannot flush a folder (EINVAL) leaves nothing for a later start to do.
std::expected<void, int> flush_recording_folder(const std::filesystem::path& path) {
  auto flushed = platform::flush_folder(path.parent_path());
  if (!flushed && flushed.error() != EINVAL) return flushed;
  return {};
}

// The joined file is in place, but its folder is not on the disk yet: what is left of the
// parts, and the mark, stay for the next start.
Recovery folder_unflushed(const Mark& mark, int error) {
  Recovery later;
  later.keep_mark = true;
  later.said = fmt::format(
      "the recording {} {} is in one file, but its folder cannot be flushed to the disk ({}); its "
      "mark stays, and the next start tries again",
      mark.path.string(), story(mark), util::os_error_text(error));
  return later;
}

// A recording kept as parts: each is cut to what plays, and they are joined into the recording;
// the parts go only once the joined file is on the disk, and the mark once its folder is.
Recovery join_leftover_parts(const Mark& mark) {
  const std::filesystem::path& path = mark.path;
  std::error_code error;
  platform::remove_join_leftovers(path);
  std::optional<std::filesystem::path> picture;
  std::optional<std::filesystem::path> sound;
  if (mark.picture && std::filesystem::exists(*mark.picture, error)) picture = mark.picture;
  if (mark.sound && std::filesystem::exists(*mark.sound, error)) sound = mark.sound;
  // Never join a part under a process that still writes it (one its recorder started).
  for (const auto& part : {picture, sound}) {
    if (!part) continue;
    if (const auto writers = platform::processes_writing(*part); !writers.empty()) {
      remove_if_empty(path);
      Recovery later;
      later.keep_mark = true;
      later.said = fmt::format(
          "a part of the recording {} {} is still being written by process {}; left for the "
          "next start",
          path.string(), story(mark), writers.front());
      return later;
    }
  }
  auto remove_parts = [&] {
    for (const auto& part : {picture, sound}) {
      if (part) std::filesystem::remove(*part, error);
    }
  };
  // The join was over before the program ended, only not the removal of its parts: the file has
  // all they hold, unless it is the picture alone and the sound is still apart.
  std::optional<std::filesystem::path> pictures_from = picture;
  const auto made = pictures_in(path);
  if (made) {
    if (!sound || made->audio) {
      // Not before the file's name is on the disk: a power loss would take it back.
      if (auto flushed = flush_recording_folder(path); !flushed) {
        return folder_unflushed(mark, flushed.error());
      }
      remove_parts();
      // Told at the stop that joined it: only its folder was left to flush.
      if (mark.kept == KeptCause::kUnflushed) {
        return Recovery{.said = fmt::format("the folder of the recording {} is flushed to the "
                                            "disk now",
                                            path.string())};
      }
      return kept(mark, made->seconds, made->audio);
    }
    pictures_from = path;
  }
  if (!pictures_from && mark.kept == KeptCause::kUnflushed &&
      !std::filesystem::exists(path, error)) {
    // Joined and told, then moved or removed since.
    return Recovery{.said = fmt::format("the recording {} {} is no longer there", path.string(),
                                        story(mark))};
  }
  if (!pictures_from) {
    remove_parts();
    remove_if_empty(path);
    return nothing_kept(mark, "left no picture");
  }
  for (const auto& part : {picture, sound}) {
    if (!part) continue;
    if (auto cut = platform::keep_interrupted_mp4(*part); !cut) {
      util::debug_line(fmt::format("a part of the recording cut short: {}", cut.error()));
    }
  }
  auto joined = platform::join_recording(*pictures_from, sound, path);
  if (joined) {
    remove_parts();
    Recovery done = kept(mark, joined->seconds, joined->sound);
    if (joined->not_durable) {
      // As after a stop's join: the mark stays until a start has flushed the folder.
      done.keep_mark = true;
      done.mark_line = fmt::format("kept {}\n", kUnflushedWord);
      done.said += fmt::format("; {}: its mark stays for the next start", *joined->not_durable);
    }
    return done;
  }
  if (joined.error().kind == platform::JoinFailure::kNoPicture && !made) {
    remove_parts();
    remove_if_empty(path);
    return nothing_kept(mark, fmt::format("held no picture ({})", joined.error().text));
  }
  remove_if_empty(path);
  return waits(mark, joined.error(), made.has_value());
}

// The file opens and gives its first byte: a probe that failed on it failed on what it holds.
bool readable(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in && in.peek() != std::ifstream::traits_type::eof();
}

// A recording written as one file by its recorder: cut to what plays.
Recovery keep_leftover_file(const Mark& mark) {
  const std::filesystem::path& path = mark.path;
  Recovery done;
  // Never cut a file under a process that still writes it.
  if (const auto writers = platform::processes_writing(path); !writers.empty()) {
    done.keep_mark = true;
    done.said = fmt::format(
        "the recording {} {} is still being written by process {}; left for the next start",
        path.string(), story(mark), writers.front());
    return done;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    const bool gone = error == std::errc::no_such_file_or_directory;
    done.said =
        gone ? fmt::format("the recording {} {} is no longer there", path.string(), story(mark))
             : fmt::format("the recording {} {} cannot be looked at: {}", path.string(),
                           story(mark), error.message());
    return done;
  }
  // A file that holds no picture would only sit in the save folder as a broken video.
  if (size == 0) {
    std::filesystem::remove(path, error);
    return nothing_kept(mark,
                        fmt::format("held nothing: {}",
                                    error ? "cannot remove it: " + error.message() : "removed"));
  }
  auto cut = platform::keep_interrupted_mp4(path);
  if (!cut) {
    const auto content = platform::probe_video(path);
    const bool pictureless = content ? content->frames == 0 : readable(path);
    if (pictureless) {
      std::filesystem::remove(path, error);
      return nothing_kept(mark,
                          fmt::format("holds no picture that plays ({}): {}", cut.error(),
                                      error ? "cannot remove it: " + error.message() : "removed"));
    }
    done.said = fmt::format("kept the recording {} {}, though it does not play: {}", path.string(),
                            story(mark), cut.error());
    done.failure = fmt::format("The recording {}, {}, is kept as it was, but it does not play.",
                               path.string(), story(mark));
    return done;
  }
  done = kept(mark, *cut, false);
  done.said =
      fmt::format("kept the recording {}: {} ({:.1f} s play)", story(mark), path.string(), *cut);
  return done;
}

// `file`: the mark.
Recovery recover(const std::filesystem::path& file, const Mark& mark) {
  if (mark.path.empty()) return {};  // names no recording of this program: nothing to do
  if (!mark.writers.empty() && !mark.recorder_ended) {
    // Kept when a recorder could not be ended: the next start tries again.
    if (!end_leftover_recorder(mark, recorder_ran_until(file, mark))) {
      return Recovery{.keep_mark = true};
    }
    // Only this start follows the recorder: a mark kept for a later join is read again by every
    // start, when the numbers of its processes may be another program's.
    // Unnoted, a later start follows those numbers again, bounded only by the recording's times.
    if (auto noted = append_to_mark(file, fmt::format("{}\n", kRecorderEnded)); !noted) {
      util::write_diagnostic("[record] ", noted.error());
    }
  }
  return mark.parted() ? join_leftover_parts(mark) : keep_leftover_file(mark);
}

// "a and b": the paths as the words name them.
std::string named_together(const std::vector<std::filesystem::path>& paths) {
  std::string names;
  for (const auto& path : paths) {
    names += fmt::format("{}{}", names.empty() ? "" : " and ", path.string());
  }
  return names;
}

void tell(shell::App& app, const Recovery& done) {
  if (!done.said.empty()) util::write_diagnostic("[record] ", done.said);
  const RecordLinks& links = record_links(app);
  if (done.note && links.show_note) links.show_note(app, *done.note);
  if (done.failure && links.show_failure) links.show_failure(app, *done.failure);
}

}  // namespace

std::expected<void, std::string> remember_recording(
    shell::App& app, const std::filesystem::path& output,
    const std::vector<platform::ProcessId>& processes,
    const std::vector<std::filesystem::path>& parts) {
  auto config = app.config_dir();
  if (!config) return std::unexpected(fmt::format("no configuration folder: {}", config.error()));
  const std::filesystem::path absolute = absolute_path(output);
  const Owner& owner = this_owner();
  std::string text = absolute.string() + "\n";
  text += fmt::format("owner {} {} {} {}\n", owner.process.pid, owner.process.start_time,
                      owner.boot, owner.host);
  for (const auto& writer : processes) {
    text += fmt::format("{} {}\n", writer.pid, writer.start_time);
  }
  // Absolute like the recording's own path, against which a start checks them: parts named
  // relative to a relative save folder would not be taken for its parts, and would be left behind.
  for (const auto& part : parts) text += fmt::format("part {}\n", absolute_path(part).string());
  const std::filesystem::path mark = *config / kMarksFolder / mark_name(absolute);
  if (auto written = settings::write_file_atomically(mark, text); !written) {
    return std::unexpected(written.error());
  }
  // Taken right after the mark is written; until then a start that finds the mark sees its owner
  // run, and leaves it alone all the same.
  MarkLock lock = MarkLock::take(mark);
  if (lock.state() != MarkLock::State::kTaken) {
    util::debug_line(fmt::format(
        "the mark {} is not locked: a start tells its owner by the process alone", mark.string()));
  }
  hold(app, mark, std::move(lock));
  return {};
}

void tell_unmarked_recording(shell::App& app, const std::filesystem::path& output,
                             const std::string& why,
                             const std::vector<std::filesystem::path>& parts) {
  // The parts are hidden files: after a crash they are all there is of the recording, beside
  // the empty file reserved under its name.
  const std::string where = named_together(parts);
  const std::string text = fmt::format(
      "{} is recorded without a mark ({}): if Brimlow ends before its stop, no later start "
      "recovers it{}.",
      output.string(), why,
      where.empty() ? std::string()
                    : fmt::format("; what was recorded then stays apart in {}, and the file {} "
                                  "stays empty",
                                  where, output.string()));
  util::write_diagnostic("[record] ", text);
  const RecordLinks& links = record_links(app);
  if (links.show_notice) links.show_notice(app, text);
}

void forget_recording_mark(shell::App& app, const std::filesystem::path& output) {
  auto folder = marks_folder(app);
  if (!folder) return;
  const std::filesystem::path mark = *folder / mark_name(absolute_path(output));
  std::error_code ignored;
  std::filesystem::remove(mark, ignored);
  // Only once the mark is gone: a start that takes the lock then finds no mark.
  let_go(app, mark);
}

void note_recording_kept(shell::App& app, const std::filesystem::path& output, KeptCause cause) {
  auto folder = marks_folder(app);
  if (!folder) return;
  const std::filesystem::path mark = *folder / mark_name(absolute_path(output));
  if (auto text = read_text(mark)) {
    std::string_view word = "other";
    for (const auto& [known, said] : kCauseWords) {
      if (known == cause) word = said;
    }
    const std::string line = fmt::format("kept {}\n", word);
    if (auto written = settings::write_file_atomically(mark, *text + line); !written) {
      // A line cut short by a failed write reads as no line: the cause is then not told.
      if (auto appended = append_to_mark(mark, line); !appended) {
        util::write_diagnostic("[record] ",
                               fmt::format("{}; {}", written.error(), appended.error()));
      }
    }
  }
  // Its parts are any start's to join now, this program's own included; but a Quit's finish
  // that was given up may still be at work on them: held until the process ends.
  if (cause != KeptCause::kQuit) let_go(app, mark);
}

std::optional<std::string> tell_parts_kept(shell::App& app, const KeptParts& kept,
                                           const std::optional<std::string>& problem) {
  std::string words;
  if (kept.marked) {
    note_recording_kept(app, kept.output, kept.cause);
    if (kept.cause == KeptCause::kNoSpace) {
      words =
          "the disk is full; what was recorded is kept beside it and made into the recording when "
          "Brimlow next starts with room on the disk";
    } else {
      words = problem.value_or(
          "what was recorded is kept beside it and made into the recording when Brimlow next "
          "starts");
    }
  } else {
    std::vector<std::filesystem::path> present;
    std::error_code error;
    std::copy_if(kept.parts.begin(), kept.parts.end(), std::back_inserter(present),
                 [&](const auto& part) { return std::filesystem::exists(part, error); });
    const std::string where = named_together(present);
    const std::string_view cause = kept.cause == KeptCause::kNoSpace ? "the disk is full"
                                   : kept.cause == KeptCause::kSoundLate
                                       ? "the sound was still being written at the stop"
                                       : "the recording could not be made into one file";
    words = fmt::format(
        "{}; what was recorded is kept apart in {}, and as the recording has no mark, nothing "
        "joins them by itself",
        cause, where.empty() ? std::string("its parts beside it") : where);
  }
  std::error_code error;
  const bool plays = std::filesystem::file_size(kept.output, error) > 0 && !error;
  const RecordLinks& links = record_links(app);
  if (links.show_note) {
    links.show_note(app, plays ? fmt::format("Saved {}, but {}.", kept.output.string(), words)
                               : fmt::format("Kept {} as parts: {}.", kept.output.string(), words));
  }
  return words;
}

void keep_interrupted_recording(shell::App& app) {
  bool told_elsewhere = false;
  for (const auto& file : mark_files(app)) {
    auto text = read_text(file);
    if (!text) continue;
    MarkLock lock = MarkLock::take(file);
    if (lock.state() == MarkLock::State::kTaken) {
      // As it is now that no owner can change it: its finish may have removed it or noted why
      // it kept the parts.
      text = read_text(file);
      if (!text) {
        lock.release();
        continue;
      }
    }
    const Mark mark = read_mark(*text);
    switch (judge(mark, lock.state())) {
      case Verdict::kDead: break;
      case Verdict::kLive:
        util::write_diagnostic(
            "[record] ",
            fmt::format("the recording {} is still being made by {}; left alone",
                        mark.path.string(),
                        mark.owner ? fmt::format("Brimlow process {}", mark.owner->process.pid)
                                   : std::string("the program that holds its mark")));
        continue;
      case Verdict::kElsewhere: {
        const std::string said = fmt::format(
            "The recording {} was started by Brimlow on {} (process {}). Whether it is still "
            "being made there cannot be told from this machine, so it is left alone for Brimlow "
            "on {} to finish.",
            mark.path.string(), mark.owner->host, mark.owner->process.pid, mark.owner->host);
        util::write_diagnostic("[record] ", said);
        const RecordLinks& links = record_links(app);
        if (!std::exchange(told_elsewhere, true) && links.show_notice) {
          links.show_notice(app, said);
        }
        continue;
      }
    }
    const Recovery done = recover(file, mark);
    // Gone only once what it names is settled: a join cut short by another end of the program
    // is done again by the next start.
    if (!done.keep_mark) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    } else if (done.mark_line) {
      if (auto noted = append_to_mark(file, *done.mark_line); !noted) {
        util::write_diagnostic("[record] ", noted.error());
      }
    }
    lock.release();
    tell(app, done);
  }
}

void keep_interrupted_recording_later(shell::AppHandle app) {
  auto* state = app->try_state<RecordState>();
  if (!state) return;
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(state->mutex);
    state->leftover_check = done->get_future().share();
  }
  auto check = [app, done] {
    keep_interrupted_recording(*app);
    done->set_value();
  };
  if (!util::start_thread("the leftover recording check", check)) check();
}

}  // namespace brimlow::record
