// The mark of a running recording, and what a later start does with a recording whose program
// ended during it (a crash, a kill, a power cut): keep it, make it play, say so once.

#include <fmt/format.h>

#include <signal.h>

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

constexpr std::string_view kMarkName = "recording-in-progress";
// A leftover ffmpeg is interrupted so that it finishes its file; one that has not within this is
// killed. Its file then ends in a cut fragment, which the repair below takes off. Longer than the
// time the recorder's own watcher gives it when the program dies, so that a start soon after a
// crash does not cut what that ffmpeg is still finishing.
constexpr auto kLeftoverGrace = std::chrono::seconds(25);

// The mark: the file's path on the first line; then a line "{pid} {start time}" for each process
// that writes the recording when that is not the program, and a line "part {path}" for each file
// that the stop would have joined into it, the picture's first.
struct Mark {
  std::filesystem::path path;
  std::vector<platform::ProcessId> writers;
  std::vector<std::filesystem::path> parts;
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
  while (std::getline(lines, line)) {
    if (line.starts_with("part ")) {
      const std::filesystem::path part = line.substr(5);
      if (recording && (part == part_file(mark.path, "picture") ||
                        part == part_file(mark.path, "sound"))) {
        mark.parts.push_back(part);
      }
      continue;
    }
    platform::ProcessId writer;
    if ((std::istringstream(line) >> writer.pid >> writer.start_time) && writer.pid > 0) {
      mark.writers.push_back(writer);
    }
  }
  return mark;
}

// Ends the marked recorder's processes when they still run, and waits for them. False when one
// could not be ended.
bool end_leftover_recorder(const Mark& mark) {
  bool all = true;
  for (const auto& writer : mark.writers) {
    switch (platform::end_process(writer, SIGINT, kLeftoverGrace)) {
      case platform::EndOutcome::kNotRunning: break;
      case platform::EndOutcome::kEnded:
        util::write_diagnostic("[record] ",
                               fmt::format("ended the recorder (process {}) left running by the "
                                           "program that ended during the recording {}",
                                           writer.pid, mark.path.string()));
        break;
      case platform::EndOutcome::kKilled:
        util::write_diagnostic("[record] ",
                               fmt::format("killed the recorder (process {}) left running by the "
                                           "program that ended during the recording {}: it did "
                                           "not finish within {} s",
                                           writer.pid, mark.path.string(),
                                           kLeftoverGrace.count()));
        break;
      case platform::EndOutcome::kStillRuns:
        util::write_diagnostic(
            "[record] ", fmt::format("the recorder (process {}) of the recording {} cut short "
                                     "when the program ended still runs and could not be ended; "
                                     "the file is left as it is",
                                     writer.pid, mark.path.string()));
        all = false;
        break;
    }
  }
  return all;
}

// A recording kept as parts: each is cut to what plays, and they are joined into the recording.
// Answers the line to say.
std::string join_leftover_parts(const Mark& mark) {
  const std::filesystem::path& path = mark.path;
  std::error_code error;
  // What a join cut short by the crash left.
  std::filesystem::remove(path.parent_path() / ("." + path.filename().string() + ".joining"), error);
  std::vector<std::filesystem::path> present;
  for (const auto& part : mark.parts) {
    if (std::filesystem::exists(part, error)) present.push_back(part);
  }
  if (present.empty() || present.front() != mark.parts.front()) {
    for (const auto& part : present) std::filesystem::remove(part, error);
    return fmt::format("the recording {} cut short when the program ended left no picture",
                       path.string());
  }
  for (const auto& part : present) {
    if (auto kept = platform::keep_interrupted_mp4(part); !kept) {
      util::debug_line(fmt::format("a part of the recording cut short: {}", kept.error()));
    }
  }
  std::optional<std::filesystem::path> sound;
  if (present.size() > 1) sound = present[1];
  auto joined = platform::join_recording(present.front(), sound, path);
  if (!joined) {
    // Its parts stay where they are: nothing that may still play is thrown away.
    return fmt::format("the recording {} cut short when the program ended could not be made "
                       "into one file ({}); its parts are kept beside it",
                       path.string(), joined.error().text);
  }
  for (const auto& part : present) std::filesystem::remove(part, error);
  return fmt::format("kept the recording cut short when the program ended: {} ({:.1f} s play, {})",
                     path.string(), joined->seconds,
                     joined->sound ? "with its sound" : "without sound");
}

// The file opens and gives its first byte: a probe that failed on it failed on what it holds.
bool readable(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in && in.peek() != std::ifstream::traits_type::eof();
}

// The user hears of a recording that a crash cut short and this start kept.
void tell_kept(shell::App& app, const std::filesystem::path& path) {
  const RecordLinks& links = record_links(app);
  if (links.show_note) {
    links.show_note(app, fmt::format("The recording cut short when the program ended was kept: {}",
                                     path.string()));
  }
}

std::optional<std::filesystem::path> mark_path(shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::nullopt;
  return *folder / kMarkName;
}

}  // namespace

void remember_recording(shell::App& app, const std::filesystem::path& output,
                        const std::vector<platform::ProcessId>& processes,
                        const std::vector<std::filesystem::path>& parts) {
  auto mark = mark_path(app);
  if (!mark) return;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(output, error);
  std::string text = (error ? output : absolute).string() + "\n";
  for (const auto& writer : processes) text += fmt::format("{} {}\n", writer.pid, writer.start_time);
  for (const auto& part : parts) text += fmt::format("part {}\n", part.string());
  if (auto written = settings::write_file_atomically(*mark, text); !written) {
    util::write_diagnostic("[record] ", written.error());
  }
}

void forget_recording_mark(shell::App& app) {
  auto mark = mark_path(app);
  if (!mark) return;
  std::error_code ignored;
  std::filesystem::remove(*mark, ignored);
}

void keep_interrupted_recording(shell::App& app) {
  auto mark = mark_path(app);
  if (!mark) return;
  std::ifstream in(*mark);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const Mark marked = read_mark(text);
  const std::filesystem::path& path = marked.path;
  if (path.empty()) {
    forget_recording_mark(app);
    return;
  }
  // Kept when a recorder could not be ended: the next start tries again.
  if (!end_leftover_recorder(marked)) return;
  forget_recording_mark(app);
  if (!marked.parts.empty()) {
    const std::string said = join_leftover_parts(marked);
    util::write_diagnostic("[record] ", said);
    if (said.starts_with("kept ")) tell_kept(app, path);
    return;
  }
  // Never cut a file under a process that still writes it.
  if (const auto writers = platform::processes_writing(path); !writers.empty()) {
    util::write_diagnostic("[record] ",
                           fmt::format("the recording {} cut short when the program ended is "
                                       "still being written by process {}; left as it is",
                                       path.string(), writers.front()));
    return;
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    const bool gone = error == std::errc::no_such_file_or_directory;
    util::write_diagnostic(
        "[record] ",
        gone ? fmt::format("the recording {} cut short when the program ended is no longer there",
                           path.string())
             : fmt::format("the recording {} cut short when the program ended cannot be looked "
                           "at: {}",
                           path.string(), error.message()));
    return;
  }
  // A file that holds no picture would only sit in the save folder as a broken video.
  if (size == 0) {
    std::filesystem::remove(path, error);
    util::write_diagnostic(
        "[record] ",
        fmt::format("the recording {} was cut short when the program ended and held nothing: {}",
                    path.string(), error ? "cannot remove it: " + error.message() : "removed"));
    return;
  }
  auto kept = platform::keep_interrupted_mp4(path);
  if (!kept) {
    const auto content = platform::probe_video(path);
    const bool pictureless = content ? content->frames == 0 : readable(path);
    if (pictureless) std::filesystem::remove(path, error);
    util::write_diagnostic(
        "[record] ",
        pictureless
            ? fmt::format("the recording {} cut short when the program ended holds no picture "
                          "that plays ({}): {}",
                          path.string(), kept.error(),
                          error ? "cannot remove it: " + error.message() : "removed")
            : fmt::format("kept the recording cut short when the program ended, though it does "
                          "not play: {}",
                          kept.error()));
    return;
  }
  util::write_diagnostic("[record] ",
                         fmt::format("kept the recording cut short when the program ended: {} "
                                     "({:.1f} s play)",
                                     path.string(), *kept));
  tell_kept(app, path);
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
