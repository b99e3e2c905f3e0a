// Finishing a recording: take it out of the state, restore the tray, stop the recorder, check the
// file, then keep, copy, upload or discard it, and tell the pages.

#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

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

void reveal(shell::App& app, const std::filesystem::path& path) {
  auto* services = app.try_state<platform::Services>();
  if (!services || !services->opener) return;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error || !std::filesystem::exists(absolute, error)) return;
  (void)services->opener->reveal(absolute);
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

FinishCount::FinishCount(RecordState& state) : state_(&state) { ++state.finishing; }

FinishCount::FinishCount(FinishCount&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

FinishCount::~FinishCount() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->finishing;
  }
  state_->finished.notify_all();
}

std::optional<TakenRecording> take_active_locked(RecordState& state) {
  if (!state.active) return std::nullopt;
  ActiveRecording recording = std::move(*state.active);
  state.active.reset();
  return TakenRecording{std::move(recording), FinishCount(state)};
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
  // A recording thrown away is ended at once and nothing of it joined.
  std::optional<std::string> problem;
  if (mode == FinishMode::kCancel) {
    taken->handle->discard();
  } else {
    problem = taken->handle->stop();
  }
  const bool failed = taken->handle->failed();
  const bool still_writing = taken->handle->still_writing();
  const bool parts_left = taken->handle->parts_left();
  const KeptParts kept{path, taken->marked, taken->handle->part_files(),
                       taken->handle->kept_cause()};
  taken.reset();  // every handle of the recorder is released here
  if (!parts_left) forget_recording_mark(app, path);
  // Parts kept apart are a kept recording, told as such here, in words that promise only what a
  // mark makes true; the notices below stay unsaid.
  if (parts_left) problem = tell_parts_kept(app, kept, problem);
  if (problem) util::write_diagnostic("[record] ", *problem);

  if (mode == FinishMode::kCancel) {
    remove_quietly(path);
    util::debug_line(fmt::format("discarded {} after {}", path.string(),
                                 format_duration(std::chrono::steady_clock::now() - started_at)));
    emit_recording_stopped(app, false, std::nullopt);
    return std::nullopt;
  }

  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  const bool is_file =
      !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
  const std::uintmax_t size = is_file ? std::filesystem::file_size(path, error) : 0;
  if (!is_file || error || size == 0) {
    remove_quietly(path);
    hide_recording_bar(app);
    emit_recording_stopped(app, false, std::nullopt);
    const std::string text =
        problem
            ? fmt::format("recording failed: {}", *problem)
            : std::string("recording failed: no video was written (is screen recording allowed?)");
    if (!parts_left) show_failure(app, text);
    return std::unexpected(text);
  }
  if (failed) {
    // What was written before the failure plays, so it stays; but it is not a finished
    // recording: not shown, copied or uploaded as one. A fragment cut off by the failure goes,
    // unless the recorder may still be writing: a cut under a writer leaves a hole.
    if (!still_writing) {
      if (auto kept = platform::keep_interrupted_mp4(path); !kept) {
        util::write_diagnostic("[record] ", kept.error());
      }
    }
    hide_recording_bar(app);
    emit_recording_stopped(app, false, std::nullopt);
    const std::string text =
        fmt::format("recording failed: {}", problem.value_or("the recorder stopped"));
    if (!parts_left) {
      show_failure(
          app, fmt::format("{}. What was recorded until then is kept in {}.", text, path.string()));
    }
    return std::unexpected(text);
  }
  util::debug_line(fmt::format("recorded {} ({} bytes, {})", path.string(), size,
                               format_duration(std::chrono::steady_clock::now() - started_at)));
  if (problem && !parts_left) {
    // Kept, but not quite what was asked for (it fell behind): the user hears of it.
    const RecordLinks& links = record_links(app);
    if (links.show_note) {
      links.show_note(app, fmt::format("Saved {}, but {}.", path.string(), *problem));
    }
  }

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

  if (copied || link) {
    hide_bar_later(app.shared_from_this(), copied ? kHideAfterCopy : kHideAfterLink);
  } else {
    hide_recording_bar(app);
    reveal(app, path);
  }
  emit_recording_stopped(app, copied, link);
  (void)app.emit("capture-done", util::json_text(nlohmann::json(path.string())));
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

bool finish_recording_for_exit(shell::AppHandle app, std::chrono::milliseconds bound) {
  RecordState& state = app->state<RecordState>();
  // What may need ending at the bound: the processes that write its files, if any.
  std::vector<platform::ProcessId> writers;
  std::filesystem::path path;
  {
    std::lock_guard lock(state.mutex);
    if (!state.active && state.pending.empty() && state.finishing == 0) return true;
    if (state.active) {
      writers = state.active->handle->processes();
      path = state.active->path;
    }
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
  const std::string within = format_duration(bound);
  bool ended_one = false;
  for (const auto& writer : writers) {
    if (!platform::process_runs(writer)) continue;
    ended_one = true;
    const platform::EndOutcome ended =
        platform::end_process(writer, SIGKILL, std::chrono::milliseconds(0));
    util::write_diagnostic(
        "[record] ",
        fmt::format("the recorder (process {}) did not end within {} {}; {} keeps what it "
                    "wrote until then",
                    writer.pid, within,
                    ended == platform::EndOutcome::kStillRuns ? "and could not be killed"
                                                              : "and was killed",
                    path.string()));
  }
  if (!ended_one) {
    util::write_diagnostic(
        "[record] ",
        fmt::format("the recording did not finish within {}{}", within,
                    path.empty()
                        ? std::string()
                        : fmt::format("; {} keeps what was written until then", path.string())));
  }
  return false;
}

}  // namespace brimlow::record
