// The marks of running recordings, and what a later start does with a recording whose program
// ended during it (a crash, a kill, a power cut): keep it, make it play, say so once. A recording
// whose parts cannot be joined yet keeps its mark, and every later start tries again.

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/mp4/join.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "record/ffmpeg.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "util/diagnostics.hpp"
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
constexpr std::size_t kMarkNameLength = 100;  // of the recording's name in its mark's name

// A mark: the file's path on the first line; then a line "{pid} {start time}" for each process
// that writes the recording when that is not the program, and a line "part {path}" for each file
// that the stop would have joined into it.
struct Mark {
  std::filesystem::path path;
  std::vector<platform::ProcessId> writers;
  std::optional<std::filesystem::path> picture;
  std::optional<std::filesystem::path> sound;
  bool parted() const { return picture || sound; }
};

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
    platform::ProcessId writer;
    if ((std::istringstream(line) >> writer.pid >> writer.start_time) && writer.pid > 0) {
      mark.writers.push_back(writer);
    }
  }
  return mark;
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
  bool keep_mark = false;              // not done: the next start tries again
  std::string said;                    // for standard error; empty: said already
  std::optional<std::string> note;     // told the user: kept
  std::optional<std::string> failure;  // told the user: not kept, or not yet
};

// Ends the marked recorder's processes with what they started when they still run, and waits
// for them. What one started and left in its process group is ended also when that process has
// ended itself: a helper left there may still write the files. False when one could not be
// ended.
bool end_leftover_recorder(const Mark& mark) {
  bool all = true;
  for (const auto& writer : mark.writers) {
    const std::string what =
        platform::process_runs(writer)
            ? fmt::format("the recorder (process {})", writer.pid)
            : fmt::format("what the recorder (process {}, ended) started", writer.pid);
    switch (platform::end_process(writer, SIGINT, kLeftoverGrace)) {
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

Recovery kept(const std::filesystem::path& path, double seconds, bool sound) {
  Recovery done;
  done.said =
      fmt::format("kept the recording cut short when the program ended: {} ({:.1f} s play, {})",
                  path.string(), seconds, sound ? "with its sound" : "without sound");
  done.note =
      fmt::format("The recording cut short when the program ended was kept: {}", path.string());
  return done;
}

Recovery nothing_kept(const std::filesystem::path& path, std::string_view why) {
  Recovery done;
  done.said =
      fmt::format("the recording {} cut short when the program ended {}", path.string(), why);
  done.failure = fmt::format(
      "The recording {} was cut short when the program ended and held no picture: nothing of it "
      "could be kept.",
      path.string());
  return done;
}

// A recording whose parts could not be joined: they stay, with their mark, for the next start.
// `played`: the recording plays already, only without the sound that stays apart.
Recovery waits(const std::filesystem::path& path, const platform::JoinError& error, bool played) {
  Recovery done;
  done.keep_mark = true;
  done.said = fmt::format(
      "the recording {} cut short when the program ended could not be made into one file ({}); "
      "its parts are kept beside it and joined at the next start",
      path.string(), error.text);
  const bool room = error.kind == platform::JoinFailure::kNoSpace;
  const std::string head =
      fmt::format("The recording {}, cut short when the program ended,", path.string());
  if (played) {
    done.failure = fmt::format(
        "{} plays without its sound for now: the sound is kept apart and will be added {}; the "
        "program tries again each time it starts.",
        head, room ? "once there is room on the disk" : "later");
  } else {
    done.failure = fmt::format(
        "{} is kept as parts and will be made into one file {}; the program tries again each "
        "time it starts.",
        head, room ? "once there is room on the disk" : "later");
  }
  return done;
}

// A recording kept as parts: each is cut to what plays, and they are joined into the recording;
// the parts go only once the joined file is on the disk.
Recovery join_leftover_parts(const Mark& mark) {
  const std::filesystem::path& path = mark.path;
  std::error_code error;
  // What a join cut short left.
  std::filesystem::remove(path.parent_path() / ("." + path.filename().string() + ".joining"),
                          error);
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
          "a part of the recording {} cut short when the program ended is still being written by "
          "process {}; left for the next start",
          path.string(), writers.front());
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
      remove_parts();
      return kept(path, made->seconds, made->audio);
    }
    pictures_from = path;
  }
  if (!pictures_from) {
    remove_parts();
    remove_if_empty(path);
    return nothing_kept(path, "left no picture");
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
    return kept(path, joined->seconds, joined->sound);
  }
  if (joined.error().kind == platform::JoinFailure::kNoPicture && !made) {
    remove_parts();
    remove_if_empty(path);
    return nothing_kept(path, fmt::format("held no picture ({})", joined.error().text));
  }
  remove_if_empty(path);
  return waits(path, joined.error(), made.has_value());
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
        "the recording {} cut short when the program ended is still being written by process {}; "
        "left for the next start",
        path.string(), writers.front());
    return done;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    const bool gone = error == std::errc::no_such_file_or_directory;
    done.said =
        gone ? fmt::format("the recording {} cut short when the program ended is no longer there",
                           path.string())
             : fmt::format(
                   "the recording {} cut short when the program ended cannot be looked "
                   "at: {}",
                   path.string(), error.message());
    return done;
  }
  // A file that holds no picture would only sit in the save folder as a broken video.
  if (size == 0) {
    std::filesystem::remove(path, error);
    return nothing_kept(path,
                        fmt::format("held nothing: {}",
                                    error ? "cannot remove it: " + error.message() : "removed"));
  }
  auto cut = platform::keep_interrupted_mp4(path);
  if (!cut) {
    const auto content = platform::probe_video(path);
    const bool pictureless = content ? content->frames == 0 : readable(path);
    if (pictureless) {
      std::filesystem::remove(path, error);
      return nothing_kept(path,
                          fmt::format("holds no picture that plays ({}): {}", cut.error(),
                                      error ? "cannot remove it: " + error.message() : "removed"));
    }
    done.said = fmt::format(
        "kept the recording cut short when the program ended, though it does not play: {}",
        cut.error());
    done.failure = fmt::format(
        "The recording {}, cut short when the program ended, is kept as it was, but it does not "
        "play.",
        path.string());
    return done;
  }
  done = kept(path, *cut, false);
  done.said = fmt::format("kept the recording cut short when the program ended: {} ({:.1f} s play)",
                          path.string(), *cut);
  return done;
}

Recovery recover(const Mark& mark) {
  if (mark.path.empty()) return {};  // names no recording of this program: nothing to do
  // Kept when a recorder could not be ended: the next start tries again.
  if (!end_leftover_recorder(mark)) return Recovery{.keep_mark = true};
  return mark.parted() ? join_leftover_parts(mark) : keep_leftover_file(mark);
}

void tell(shell::App& app, const Recovery& done) {
  if (!done.said.empty()) util::write_diagnostic("[record] ", done.said);
  const RecordLinks& links = record_links(app);
  if (done.note && links.show_note) links.show_note(app, *done.note);
  if (done.failure && links.show_failure) links.show_failure(app, *done.failure);
}

}  // namespace

void remember_recording(shell::App& app, const std::filesystem::path& output,
                        const std::vector<platform::ProcessId>& processes,
                        const std::vector<std::filesystem::path>& parts) {
  auto folder = marks_folder(app);
  if (!folder) return;
  const std::filesystem::path absolute = absolute_path(output);
  std::string text = absolute.string() + "\n";
  for (const auto& writer : processes) {
    text += fmt::format("{} {}\n", writer.pid, writer.start_time);
  }
  // Absolute like the recording's own path, against which a start checks them: parts named
  // relative to a relative save folder would not be taken for its parts, and would be left behind.
  for (const auto& part : parts) text += fmt::format("part {}\n", absolute_path(part).string());
  if (auto written = settings::write_file_atomically(*folder / mark_name(absolute), text);
      !written) {
    util::write_diagnostic("[record] ", written.error());
  }
}

void forget_recording_mark(shell::App& app, const std::filesystem::path& output) {
  auto folder = marks_folder(app);
  if (!folder) return;
  std::error_code ignored;
  std::filesystem::remove(*folder / mark_name(absolute_path(output)), ignored);
}

void keep_interrupted_recording(shell::App& app) {
  for (const auto& file : mark_files(app)) {
    std::ifstream in(file);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const Recovery done = recover(read_mark(text));
    // Gone only once what it names is settled: a join cut short by another end of the program
    // is done again by the next start.
    if (!done.keep_mark) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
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
