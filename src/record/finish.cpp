// Finishing a recording: take it out of the state, restore the tray, stop the recorder, check the
// file, settle it (unless the program's end gave up on it), then keep, copy, upload or discard it,
// and tell the pages. And the end of a program that cannot wait for a finish any longer.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/mp4/mp4.hpp"
#include "platform/process/child_process.hpp"
#include "platform/services.hpp"
#include "record/recording.hpp"
#include "record/recording_tray.hpp"
#include "util/diagnostics.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace brimlow::record {
namespace {

// How long the bar stays after a recording went to the clipboard or to a link, for the user to see
// where it went.
constexpr auto kHideAfterCopy = std::chrono::milliseconds(1500);
constexpr auto kHideAfterLink = std::chrono::milliseconds(2500);

std::string format_duration(std::chrono::steady_clock::duration duration) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(duration).count());
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Hides the bar after `delay` unless a new recording holds it by then.
void hide_bar_later(shell::AppHandle app, std::chrono::milliseconds delay) {
  auto later = [app, delay] {
    std::this_thread::sleep_for(delay);
    if (!is_recording(*app)) hide_recording_bar(*app);
  };
  if (!util::start_thread("a thread", std::move(later))) hide_recording_bar(*app);
}

std::expected<void, std::string> copy_to_clipboard(shell::App& app,
                                                   const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::unexpected(fmt::format("{} is not a file", path.string()));
  }
  auto* services = app.try_state<platform::Services>();
  if (!services || !services->clipboard) return std::unexpected(std::string("no clipboard"));
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return services->clipboard->set_files({error ? path : absolute});
}

std::optional<std::string> upload(shell::App& app, const std::filesystem::path& path) {
  (void)app.emit("recording:uploading", "null");
  VideoUpload file;
  file.path = path;
  file.file_name = path.filename().string();
  file.mime = video_mime_for_path(path).value_or("video/mp4");
  const RecordLinks& links = record_links(app);
  if (!links.share_video) {
    util::write_diagnostic("[share] ", "unavailable: sharing is not available yet");
    return std::nullopt;
  }
  return links.share_video(app.shared_from_this(), file);
}

void show_failure(shell::App& app, const std::string& text) {
  const RecordLinks& links = record_links(app);
  if (links.show_failure) links.show_failure(app, text);
}

void show_notice(shell::App& app, const std::string& text) {
  const RecordLinks& links = record_links(app);
  if (links.show_notice) links.show_notice(app, text);
}

void reveal(shell::App& app, const std::filesystem::path& path) {
  auto* services = app.try_state<platform::Services>();
  if (!services || !services->opener) return;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error || !std::filesystem::exists(absolute, error)) return;
  (void)services->opener->reveal(absolute);
}

// What stopping the recorder told.
struct Stopped {
  std::optional<std::string> problem;
  bool failed = false;
  bool still_writing = false;
  bool parts_left = false;
  bool folder_unflushed = false;  // joined, but the folder of the file is not on the disk yet
  std::optional<KeptParts> kept;  // the parts kept apart for a later join
};

// Ends the recorder (thrown away: at once, nothing joined) and releases every handle of it.
Stopped stop_recorder(std::optional<ActiveRecording>& taken, FinishMode mode) {
  Stopped stopped;
  if (mode == FinishMode::kCancel) {
    taken->handle->discard();
  } else {
    stopped.problem = taken->handle->stop();
  }
  stopped.failed = taken->handle->failed();
  stopped.still_writing = taken->handle->still_writing();
  stopped.parts_left = taken->handle->parts_left();
  stopped.folder_unflushed = taken->handle->folder_unflushed();
  if (stopped.parts_left) {
    stopped.kept = KeptParts{taken->path, taken->marked, taken->handle->part_files(),
                             taken->handle->kept_cause()};
  }
  taken.reset();
  return stopped;
}

// The size of the recording's file; none when there is no file that holds anything.
std::optional<std::uintmax_t> recorded_size(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return std::nullopt;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size == 0) return std::nullopt;
  return size;
}

// The finish decides what becomes of the recording from here on, unless the program's end gave
// up on it: then the files and the mark stay as they are, as the end said, for the next start.
bool settle(shell::App& app, const FinishCount& count) {
  RecordState& state = app.state<RecordState>();
  std::lock_guard lock(state.mutex);
  if (count.sight().abandoned) return false;
  count.sight().settled = true;
  return true;
}

// A recording thrown away: nothing of it stays.
void discard_recording(shell::App& app, const std::filesystem::path& path,
                       std::chrono::steady_clock::time_point started_at) {
  remove_quietly(path);
  util::debug_line(fmt::format("discarded {} after {}", path.string(),
                               format_duration(std::chrono::steady_clock::now() - started_at)));
  emit_recording_stopped(app, false, std::nullopt);
}

// A recording that ended in failure: the pages hear that nothing was kept, the user why.
std::string fail_recording(shell::App& app, std::string text, const std::string& shown) {
  hide_recording_bar(app);
  emit_recording_stopped(app, false, std::nullopt);
  show_failure(app, shown);
  return text;
}

// Keeps, copies or uploads the recording as `mode` asks; whether it went to the clipboard, and
// its link.
std::pair<bool, std::optional<std::string>> deliver(shell::App& app,
                                                    const std::filesystem::path& path,
                                                    FinishMode mode) {
  bool copied = false;
  std::optional<std::string> link;
  if (mode == FinishMode::kCopy) {
    if (auto done = copy_to_clipboard(app, path); done) {
      copied = true;
    } else {
      util::write_diagnostic("[record] ",
                             fmt::format("cannot copy the recording: {}", done.error()));
      (void)app.emit("capture-error",
                     shell::json_string(fmt::format(
                         "Saved, but could not copy it to the clipboard: {}", done.error())));
    }
  } else if (mode == FinishMode::kUpload) {
    link = upload(app, path);
  }
  return {copied, link};
}

// The bar goes (later, when the user should see where the recording went), the file is shown
// when it went nowhere else, and the pages hear of it.
void tell_pages(shell::App& app, const std::filesystem::path& path, bool copied,
                const std::optional<std::string>& link) {
  if (copied || link) {
    hide_bar_later(app.shared_from_this(), copied ? kHideAfterCopy : kHideAfterLink);
  } else {
    hide_recording_bar(app);
    reveal(app, path);
  }
  emit_recording_stopped(app, copied, link);
  (void)app.emit("capture-done", util::json_text(nlohmann::json(path.string())));
}

std::string human_size(std::uintmax_t bytes) {
  if (bytes < 1'000'000) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// What a recording the program ends without holds, and what the next start does with it, as
// its mark leaves it to that start (leftover.cpp); without a mark no start does anything with it.
// Nothing is ended here: an ffmpeg still at work finishes its file on its own once the program
// has ended (or is ended then when it stands still), and ending it here would only set the
// recorder's join going while the program ends.
std::string left_to_next_start(const FinishSight& sight, const std::string& within) {
  const bool writing =
      std::any_of(sight.writers.begin(), sight.writers.end(),
                  [](const auto& writer) { return platform::process_runs(writer); });
  const std::string head = fmt::format("the recording did not finish within {}", within);
  const std::string file = sight.path.string();
  const std::uintmax_t size = recorded_size(sight.path).value_or(0);
  const bool parted = !sight.parts.empty();
  if (parted && size > 0) {
    // Only the join writes the recording's own file, and only once it has ended.
    return fmt::format("{}, but its picture and sound had been joined into {}: it is kept", head,
                       file);
  }
  if (parted && (writing || recorded_size(sight.parts.front()))) {
    if (!sight.marked) {
      // Only the parts there are named: a sound part may not have been made.
      std::string where;
      std::error_code error;
      for (const auto& part : sight.parts) {
        if (!std::filesystem::exists(part, error)) continue;
        where += fmt::format("{}{}", where.empty() ? "" : " and ", part.string());
      }
      return fmt::format(
          "{}: what was recorded is kept apart in {}; as the recording has no mark, nothing joins "
          "it by itself",
          head, where.empty() ? "parts beside " + file : where);
    }
    return fmt::format(
        "{}: its picture and sound are kept apart beside {}, and the next start joins them into it",
        head, file);
  }
  // What a later start does with a recording of one file.
  const std::string_view later = sight.marked
                                     ? ", and the next start makes it play"
                                     : "; as the recording has no mark, no later start checks it";
  if (writing) {
    return fmt::format("{}: ffmpeg is still finishing {} on its own ({} written so far){}", head,
                       file, human_size(size), later);
  }
  if (size == 0) {
    return sight.marked ? fmt::format(
                              "{} and nothing of it was recorded: the next start removes "
                              "the empty {}",
                              head, file)
                        : fmt::format("{} and nothing of it was recorded", head);
  }
  return fmt::format("{}: {} holds what was written until then ({}){}", head, file,
                     human_size(size), later);
}

}  // namespace

void emit_recording_stopped(shell::App& app, bool copied, const std::optional<std::string>& link) {
  nlohmann::ordered_json payload;
  payload["copied"] = copied;
  payload["link"] = link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json(nullptr);
  (void)app.emit("recording:stopped", util::json_text(payload));
}

std::optional<std::string> video_mime_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (util::equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), "mp4")) {
    return std::string("video/mp4");
  }
  return std::nullopt;
}

std::expected<std::optional<std::filesystem::path>, std::string> finish_recording(shell::App& app,
                                                                                  FinishMode mode) {
  RecordState& state = app.state<RecordState>();
  std::optional<TakenRecording> taken;
  {
    std::lock_guard lock(state.mutex);
    if (!stop_takes_active(state)) {
      // No recording of the newest start yet: it gives up at its next check. An older one
      // that runs is stopped by its own start, which was asked to by a second press.
      state.pending.back().cancel = true;
      return std::nullopt;
    }
    if (auto took = take_active_locked(state)) taken.emplace(std::move(*took));
  }
  if (!taken) return std::unexpected(std::string("not recording"));
  return finish_taken_recording(app, std::move(*taken), mode);
}

FinishCount::FinishCount(RecordState& state)
    : state_(&state), sight_(state.finishes.emplace(state.finishes.end())) {
  ++state.finishing;
}

FinishCount::FinishCount(FinishCount&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), sight_(other.sight_) {}

FinishCount::~FinishCount() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->finishes.erase(sight_);
    --state_->finishing;
  }
  state_->finished.notify_all();
}

std::optional<TakenRecording> take_active_locked(RecordState& state) {
  if (!state.active) return std::nullopt;
  ActiveRecording recording = std::move(*state.active);
  state.active.reset();
  FinishCount count(state);
  FinishSight& sight = count.sight();
  sight.path = recording.path;
  sight.marked = recording.marked;
  if (recording.handle) {
    sight.parts = recording.handle->part_files();
    sight.writers = recording.handle->processes();
  }
  return TakenRecording{std::move(recording), std::move(count)};
}

std::expected<std::optional<std::filesystem::path>, std::string> finish_taken_recording(
    shell::App& app, TakenRecording recording, FinishMode mode) {
  // Counted until it returns: a Quit meanwhile waits for it instead of cutting it off.
  const FinishCount counted = std::move(recording.count);
  std::optional<ActiveRecording> taken(std::move(recording.recording));
  if (!taken->handle) return std::unexpected(std::string("not recording"));
  (void)set_tray_recording(app, false);
  if (mode == FinishMode::kStop || mode == FinishMode::kCancel) hide_recording_bar(app);

  const std::filesystem::path path = taken->path;
  const auto started_at = taken->started_at;
  Stopped stopped = stop_recorder(taken, mode);
  const std::optional<std::uintmax_t> size = recorded_size(path);
  // What was written before a failure plays, so it stays; a fragment cut off by the failure goes,
  // unless the recorder may still be writing: a cut under a writer leaves a hole. Done before the
  // file is settled, as the next start would do it.
  if (mode != FinishMode::kCancel && size && stopped.failed && !stopped.still_writing) {
    if (auto kept = platform::keep_interrupted_mp4(path); !kept) {
      util::write_diagnostic("[record] ", kept.error());
    }
  }
  // The program's end has told already what becomes of it.
  if (!settle(app, counted)) {
    if (stopped.problem) util::write_diagnostic("[record] ", *stopped.problem);
    return std::nullopt;
  }
  if (!stopped.parts_left) {
    // Until its folder is on the disk, a power loss may bring back the parts the file was joined
    // from: the mark stays for a later start to settle them.
    if (stopped.folder_unflushed) {
      note_recording_kept(app, path, KeptCause::kUnflushed);
    } else {
      forget_recording_mark(app, path);
    }
  }
  // Parts kept apart are a kept recording, told as such here, in words that promise only what a
  // mark makes true; the failure notices below stay unsaid.
  if (stopped.kept) stopped.problem = tell_parts_kept(app, *stopped.kept, stopped.problem);
  if (stopped.problem) util::write_diagnostic("[record] ", *stopped.problem);

  if (mode == FinishMode::kCancel) {
    discard_recording(app, path, started_at);
    return std::nullopt;
  }
  // Parts kept apart are no failure: the note above told what becomes of them, and a "recording
  // failed" from the caller would say otherwise.
  if (stopped.kept && (!size || stopped.failed)) {
    if (!size) remove_quietly(path);
    hide_recording_bar(app);
    emit_recording_stopped(app, false, std::nullopt);
    return std::nullopt;
  }
  if (!size) {
    remove_quietly(path);
    const std::string text =
        stopped.problem
            ? fmt::format("recording failed: {}", *stopped.problem)
            : std::string("recording failed: no video was written (is screen recording allowed?)");
    return std::unexpected(fail_recording(app, text, text));
  }
  if (stopped.failed) {
    // Not a finished recording: not shown, copied or uploaded as one.
    const std::string text =
        fmt::format("recording failed: {}", stopped.problem.value_or("the recorder stopped"));
    return std::unexpected(fail_recording(
        app, text,
        fmt::format("{}. What was recorded until then is kept in {}.", text, path.string())));
  }
  util::debug_line(fmt::format("recorded {} ({} bytes, {})", path.string(), *size,
                               format_duration(std::chrono::steady_clock::now() - started_at)));
  if (stopped.problem && !stopped.kept) {
    // Kept, but not quite what was asked for (it fell behind): the user hears of it.
    const RecordLinks& links = record_links(app);
    if (links.show_note) {
      links.show_note(app, fmt::format("Saved {}, but {}.", path.string(), *stopped.problem));
    }
  }
  const auto [copied, link] = deliver(app, path, mode);
  tell_pages(app, path, copied, link);
  return path;
}

bool stop_takes_active(const RecordState& state) {
  return state.pending.empty() ||
         (state.active && state.active->start_ticket == state.pending.back().ticket);
}

void report_finish_failure(shell::App& app, const std::string& error) {
  util::write_diagnostic("[record] ", error);
  (void)app.emit("capture-error", shell::json_string(error));
}

void finish_recording_worker(shell::AppHandle app, FinishMode mode) {
  auto finished = finish_recording(*app, mode);
  if (!finished) report_finish_failure(*app, finished.error());
}

bool finish_recording_for_exit(shell::AppHandle app) {
  RecordState& state = app->state<RecordState>();
  std::chrono::milliseconds bound;
  {
    std::lock_guard lock(state.mutex);
    if (!state.active && state.pending.empty() && state.finishing == 0) return true;
    bound = state.exit_bound;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  auto finish = [app, done] {
    (void)finish_recording(*app, FinishMode::kStop);
    // A start under way gives up at its next check, or finishes what it stored.
    RecordState& state = app->state<RecordState>();
    {
      std::unique_lock lock(state.mutex);
      state.turn.wait(lock, [&] { return state.pending.empty(); });
    }
    // A start that stored its recording before it saw the stop leaves it to this finish.
    (void)finish_recording(*app, FinishMode::kStop);
    // A finish under way before the Quit (a Stop) keeps and names its file first.
    {
      std::unique_lock lock(state.mutex);
      state.finished.wait(lock, [&] { return state.finishing == 0; });
    }
    {
      std::lock_guard lock(done->mutex);
      done->done = true;
    }
    done->changed.notify_all();
  };
  if (auto started = util::start_thread("the finish", std::move(finish)); !started) {
    util::write_diagnostic("[record] ", started.error());
    return false;
  }
  {
    std::unique_lock lock(done->mutex);
    if (done->changed.wait_for(lock, bound, [&] { return done->done; })) return true;
  }
  // From here on no finish settles a recording: each unsettled one is left to the next start,
  // with its files and its mark as they are now.
  std::vector<FinishSight> left;
  bool starting = false;
  {
    std::lock_guard lock(state.mutex);
    for (FinishSight& sight : state.finishes) {
      if (sight.settled || sight.path.empty()) continue;
      sight.abandoned = true;
      left.push_back(sight);
    }
    starting = !state.pending.empty();
  }
  const std::string within = format_duration(bound);
  std::vector<std::string> said;
  for (const FinishSight& sight : left) {
    said.push_back(left_to_next_start(sight, within));
    // The user stopped it: the next start tells the quit, not a program that ended by itself.
    // Its mark stays held until the process ends, as the finish may still be at work on it.
    if (sight.marked) note_recording_kept(*app, sight.path, KeptCause::kQuit);
  }
  if (starting) {
    said.push_back(fmt::format("a recording was still starting after {}: it was given up", within));
  }
  for (const std::string& line : said) {
    util::write_diagnostic("[record] ", line);
    std::string notice = line;
    notice.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(notice.front())));
    show_notice(*app, notice + ".");
  }
  return false;
}

}  // namespace brimlow::record
