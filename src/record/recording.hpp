#pragma once
// What the rest of the program calls of screen recording: the recording state and its status,
// the start and finish thread bodies, the recording bar window, and the links to the other areas
// that the start-up injects.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "record/types.hpp"
#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::record {

enum class FinishMode : std::uint8_t { kStop = 0, kCopy = 1, kUpload = 2, kCancel = 3 };

// The record toolbar's rectangle on the overlay page, in the monitor's logical pixels relative to
// its top-left corner.
using Bar = util::LogicalRect;

// Why a stop kept a recording's parts apart for a later start to join, or its mark for a later
// start to settle.
enum class KeptCause : std::uint8_t {
  kNone,       // the recorder does not say
  kNoSpace,    // the join found no room on the disk
  kSoundLate,  // the sound part was still being written
  kOther,      // the join failed otherwise
  kQuit,       // the program was quit before the finish was over
  kUnflushed,  // joined, but the folder could not be flushed to the disk after the rename
};

// A running recorder. Releasing one stops nothing: finishing stops it first.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Stops the recorder and waits (bounded) until its file is complete. Answers the problem
  // noted on the way, if any; a problem alone does not mean the file is unusable.
  virtual std::optional<std::string> stop() = 0;
  // Instead of `stop`, for a recording the user throws away: ends the recorder as quickly as it
  // can and removes what it wrote apart from its file (which the caller removes); nothing is
  // joined or kept, and no mark is needed. Bounded like `stop`.
  virtual void discard() { (void)stop(); }
  // Called at once when the user's stop reaches the program, before `stop` runs on a thread of
  // its own: nothing the screen shows after `asked` belongs in the file. Quick and safe on any
  // thread.
  virtual void note_stop(std::chrono::steady_clock::time_point asked) { (void)asked; }
  // After `stop`: the recorder ended with an error (a full disk, a removed folder), so its file
  // holds only what was written until then and is not a finished recording.
  virtual bool failed() const { return false; }
  // After `stop`: the recorder did not finish in time and may still write its file, so nothing
  // may cut or repair it.
  virtual bool still_writing() const { return false; }
  // `ended` is called, on any thread and at most once, when an error ends the recording before
  // a stop; at once when that happened already. Recorders that cannot tell never call it.
  virtual void watch(std::function<void(const std::string& cause)> ended) { (void)ended; }
  // `told` is called, on any thread, with what the user should hear while the recording runs
  // (a part stands still, the microphone stopped); none of it ends the recording.
  virtual void tell(std::function<void(const std::string& notice)> told) { (void)told; }
  // The processes that write its files when that is not this program, and the files it keeps
  // apart until the stop joins them into the recording: the recording's mark names them, so
  // that a start after a crash can end the processes and join the files.
  virtual std::vector<platform::ProcessId> processes() const { return {}; }
  virtual std::vector<std::filesystem::path> part_files() const { return {}; }
  // After `stop`: parts of the recording are still apart (a process that could not be ended still
  // writes one, or they could not be joined): the recording's mark stays, so that the next start
  // ends what still runs and joins them.
  virtual bool parts_left() const { return false; }
  // After `stop`, with `parts_left`: why they were left.
  virtual KeptCause kept_cause() const { return KeptCause::kNone; }
  // After `stop`: the parts were joined into the recording's file, but its folder could not be
  // flushed to the disk after the rename, so a power loss may still take the file's name back
  // and bring back the parts: the recording's mark stays until a later start has flushed it.
  virtual bool folder_unflushed() const { return false; }
};

struct ActiveRecording {
  std::unique_ptr<Recorder> handle;
  std::filesystem::path path;
  std::optional<std::string> audio;        // name of the microphone recorded
  std::optional<std::string> audio_issue;  // the microphone problem to show
  std::chrono::steady_clock::time_point started_at;
  std::uint64_t started_ms = 0;    // wall clock, ms since the Unix epoch
  std::uint64_t start_ticket = 0;  // the start that stored it
  // Its mark was written: a start after a crash finds it. Without one, nothing joins parts the
  // stop keeps apart.
  bool marked = false;
};

// A start that has not ended yet. Starts run one at a time in the order they came; a stop is
// meant for the newest of them.
struct PendingStart {
  std::uint64_t ticket = 0;
  bool cancel = false;             // a stop came first: it gives up at its next check
  bool stop_when_started = false;  // the toggle was pressed again: it stops once it runs
};

// What a finish under way has come to, for a program that cannot wait for it any longer.
struct FinishSight {
  std::filesystem::path path;                // empty: a recording thrown away as it started
  std::vector<std::filesystem::path> parts;  // kept apart until the stop joins them, picture first
  std::vector<platform::ProcessId> writers;  // the processes that write its files
  bool marked = false;                       // its mark was written: a later start finds it
  // The finish decided what becomes of the file (and tells it): from here on it only tells.
  bool settled = false;
  // The program ends without it: it leaves the files and the mark as they are, for the next start.
  bool abandoned = false;
};

// How long a program about to end waits for recordings to finish: a last resort above the
// recorder's own bounded stop (about 5 s, after which it kills its ffmpeg) and the file check after
// it, so that a recording normally ends as a finished one.
inline constexpr std::chrono::milliseconds kExitFinishBound{7'000};

// The managed recording state. A recording runs exactly while `active` holds one. The lock is
// held only to test, copy, store or take; RecordState's lock may be taken inside the tray lock,
// never the other way round.
struct RecordState {
  std::mutex mutex;
  std::optional<ActiveRecording> active;
  // A start is under way or waits its turn; set and cleared under `mutex` with `pending`.
  std::atomic<bool> starting{false};
  // The starts not yet ended, oldest first: the first runs, the others wait on `turn`. A start
  // that comes after a stop of the newest one is a start of its own and waits here, instead of
  // being lost to that stop. Under `mutex`.
  std::deque<PendingStart> pending;
  std::uint64_t next_ticket = 1;  // under `mutex`
  std::condition_variable turn;   // a start ended
  // Finishes under way (a recording taken out of `active` and not yet kept, named or removed):
  // a program about to end waits for them. Under `mutex`; `finished` is told when one ends.
  int finishing = 0;
  std::condition_variable finished;
  std::list<FinishSight> finishes;  // one per finish counted in `finishing`; under `mutex`
  // The wait of a program about to end (kExitFinishBound; tests shorten it). Under `mutex`.
  std::chrono::milliseconds exit_bound = kExitFinishBound;
  // The check of a recording that an earlier run left: a start waits for it, so that no new
  // recording begins while that check may still end its recorder. Under `mutex`.
  std::shared_future<void> leftover_check;
};

struct RecordingStatus {
  bool recording = false;
  std::uint64_t started_ms = 0;
  std::string path;
  std::optional<std::string> audio;
  std::optional<std::string> audio_issue;
  friend bool operator==(const RecordingStatus&, const RecordingStatus&) = default;
};

// A finished recording on its way to the share server.
struct VideoUpload {
  std::filesystem::path path;
  std::string file_name;
  std::string mime;
};

// What recording needs of the other areas, injected at start-up. A link left empty is a facility
// this program does not have.
struct RecordLinks {
  // Ends the capture session that served the selection; true when one was active.
  std::function<bool(shell::App&)> end_capture_session;
  std::function<std::expected<std::vector<util::MonitorInfo>, std::string>(shell::App&)>
      list_monitors;
  // Uploads the file and shows the outcome to the user (link on the clipboard, share notice at
  // the pending anchor); the share link, or none when it failed (already reported).
  std::function<std::optional<std::string>(shell::AppHandle, const VideoUpload&)> share_video;
  // The microphones in enumeration order; empty when they cannot be listed (already reported).
  std::function<std::vector<AudioInput>()> list_audio_inputs;
  // The built-in recorder; may change the choice to "no sound" when the microphone cannot open.
  std::function<std::expected<std::unique_ptr<Recorder>, std::string>(
      shell::AppHandle, const RecordRequest&, const std::filesystem::path&, MicChoice&)>
      start_builtin;
  // Tells the user of a failed recording where they will see it (a desktop notification, else
  // a notice near the tray icon); none: standard error and the pages' events only.
  std::function<void(shell::App&, const std::string& message)> show_failure;
  // Tells the user about a recording that was kept but is not what they asked for (it fell
  // behind), where they see it; none: standard error only.
  std::function<void(shell::App&, const std::string& message)> show_note;
  // Tells the user, while a recording runs, of something that costs part of it (the microphone
  // stopped, the screen recording stands still), or, as the program ends, of a recording it could
  // not wait for; none: standard error only.
  std::function<void(shell::App&, const std::string& message)> show_notice;
};

// One finish counted in `RecordState::finishing`, from the moment its recording leaves the
// state until the finish is over, when it is destroyed (never under the state's lock). Made under
// the state's lock in the step that takes the recording, so that a Quit sees the recording
// either running or being finished, never neither.
class FinishCount {
 public:
  explicit FinishCount(RecordState& state);  // under `state.mutex`
  FinishCount(FinishCount&& other) noexcept;
  FinishCount& operator=(FinishCount&&) = delete;
  ~FinishCount();
  // This finish's entry in `RecordState::finishes`; under the state's lock.
  FinishSight& sight() const { return *sight_; }

 private:
  RecordState* state_;
  std::list<FinishSight>::iterator sight_;
};

// A recording out of the state, its finish counted.
struct TakenRecording {
  ActiveRecording recording;
  FinishCount count;
};

// Under `state.mutex`: takes the running recording, if any, counting its finish in the same step.
std::optional<TakenRecording> take_active_locked(RecordState& state);

// ---- State and status ----
bool is_recording(shell::App& app);
// A recording is running, starting or being finished: a program that ends now would cut it.
bool recording_busy(shell::App& app);
// The user's stop reached the program: the running recording, if any, keeps nothing the screen
// shows from now on. Called where the stop arrives, before its finish is handed to a thread.
void note_stop_asked(shell::App& app);
// Under `state.mutex`: a stop now takes the running recording (no start is under way, or the
// newest one is the running recording's own) instead of cancelling the newest start.
bool stop_takes_active(const RecordState& state);
RecordingStatus recording_status_snapshot(shell::App& app);
// {"recording":…,"startedMs":…,"path":…,"audio":…,"audioIssue":…}, compact, in this order.
std::string write_recording_status(const RecordingStatus& status);
std::string recording_status_json(shell::App& app);
void emit_recording_started(shell::App& app, const RecordingStatus& status);

// ---- Start ----
void record_region_worker(shell::AppHandle app, std::optional<Bar> bar, RecordRequest request);
void record_fullscreen_worker(shell::AppHandle app);
std::expected<void, std::string> start_recording_core(shell::AppHandle app, RecordRequest request,
                                                      std::optional<Bar> bar);
// A bar whose numbers are not finite or reach 100000 in magnitude is no bar.
std::optional<Bar> usable_bar(std::optional<Bar> bar);
// Strict overlap of the area and the bar; touching edges do not overlap.
bool bar_overlaps(const RecordRequest& request, const Bar& bar);
MicChoice choose_microphone(bool mic_on, const std::string& mic_device,
                            const std::string& mic_device_name,
                            const std::vector<AudioInput>& inputs);

// Creates the hidden recording bar window at (x, y) with the given size, logical pixels.
std::expected<void, std::string> build_recorder_window(shell::App& app, double x, double y,
                                                       double width, double height);
void hide_recording_bar(shell::App& app);

// ---- Recorder selection ----
std::expected<std::unique_ptr<Recorder>, std::string> start_recorder(
    shell::AppHandle app, const RecordRequest& request, const std::filesystem::path& path,
    MicChoice& mic);

// ---- Finish ----
// Takes the recording out of the state, stops it and carries out `mode` on the calling thread.
// The path of a kept file; none after a cancel, when a start was under way, when the program's
// end left the recording to the next start, or when its parts were kept apart (told as kept).
// A stop that finds only starts under way is meant for the newest: it gives up (or, when it has
// stored its recording already, that recording is finished here).
std::expected<std::optional<std::filesystem::path>, std::string> finish_recording(shell::App& app,
                                                                                  FinishMode mode);
void finish_recording_worker(shell::AppHandle app, FinishMode mode);
// The same for a recording already taken out of the state.
std::expected<std::optional<std::filesystem::path>, std::string> finish_taken_recording(
    shell::App& app, TakenRecording taken, FinishMode mode);
void report_finish_failure(shell::App& app, const std::string& error);
// Finishes the running recording as Stop, and lets starts under way give up, for a program about
// to end: on a thread of its own, waiting at most `RecordState::exit_bound` (never call it on the
// main thread). Past the bound the finishes under way are left to the next start: none settles its
// recording any more (their files and marks stay as they are; an ffmpeg still at work finishes
// its file on its own), and what each recording's files hold and what the next start does with
// them is told on standard error and to the user. True when all ended within the bound.
bool finish_recording_for_exit(shell::AppHandle app);
void emit_recording_stopped(shell::App& app, bool copied, const std::optional<std::string>& link);
// "video/mp4" for ".mp4" (any case); none for other names.
std::optional<std::string> video_mime_for_path(const std::filesystem::path& path);

// ---- A recording cut short ----
// Marks `output` as being recorded by `processes` (none: this program), into `parts` when it is
// made of files joined at the stop, in a small file of its own in the configuration folder, so
// that a start after a crash finds it; finishing removes the mark. The mark names this process,
// its boot and its machine, and this process holds a lock on it until the finish lets it go, so
// that no other start takes the recording for one cut short while it runs. Several recordings may
// be marked at once (one waits for room on the disk to be joined while new ones are recorded).
// Fails, with why, when the mark cannot be written: the recording then has no mark.
std::expected<void, std::string> remember_recording(
    shell::App& app, const std::filesystem::path& output,
    const std::vector<platform::ProcessId>& processes = {},
    const std::vector<std::filesystem::path>& parts = {});
// A recording that goes on without a mark (`why`): standard error and the user hear once that a
// program that ends during it leaves it to nobody, and where what is recorded waits until the stop
// (`parts`), beside the file reserved under its name that stays empty until then, so that both
// can be found by hand.
void tell_unmarked_recording(shell::App& app, const std::filesystem::path& output,
                             const std::string& why,
                             const std::vector<std::filesystem::path>& parts);
void forget_recording_mark(shell::App& app, const std::filesystem::path& output);
// The stop kept the recording's parts apart: its mark says why, for the words of the start that
// joins them, and is let go (any later start may join them). A Quit that could not wait for the
// finish (kQuit) notes it the same way but keeps holding the mark, which the process's end lets
// go: until then the finish it left may still be at work.
void note_recording_kept(shell::App& app, const std::filesystem::path& output, KeptCause cause);
// What a finish knows of a recording whose parts it keeps apart.
struct KeptParts {
  std::filesystem::path output;
  bool marked = false;
  std::vector<std::filesystem::path> parts;
  KeptCause cause = KeptCause::kNone;
};
// At a finish that keeps the parts: notes the cause in the mark and tells the user, as a kept
// recording, when they will be joined (`problem`: the recorder's words) or, without a mark, where
// they are and that nothing joins them by itself. Gives the words that stand for the recorder's
// in the rest of the finish.
std::optional<std::string> tell_parts_kept(shell::App& app, const KeptParts& kept,
                                           const std::optional<std::string>& problem);
// At the start of the running instance: each recording marked by a program that ended during it
// (or whose stop kept its parts) is kept, cut to what plays, its parts joined into it, named in a
// "[record] " line and told to the user. Its recorder, when it still runs, is ended first (with
// what it started) and waited for, by the first start that settles the recording only; what a
// recorder that has ended left in its process group is ended only for a recording cut short by
// the program's end, and only when it started while the recording was written. A file that
// another process still writes is left as it is. A mark goes only once what it names is settled:
// parts that could not be joined (no room on the disk, a join cut short) stay with their mark,
// and the next start tries again; so does the mark of a joined file whose folder could not be
// flushed to the disk. Nothing is deleted but parts whose pictures and sound are in the joined
// file, parts without a picture, and an empty file under the recording's name. A mark whose owner
// still runs (its lock is held, or its process of this boot runs) is left alone, and so is one
// made on another machine, which this one cannot judge.
void keep_interrupted_recording(shell::App& app);
// The same on a thread of its own, so that the program's start does not wait for it; a start of
// a recording waits for it instead.
void keep_interrupted_recording_later(shell::AppHandle app);

// ---- Microphones ----
// JSON array of {"id","name","default"}; "[]" when none can be listed.
std::string audio_inputs_json(shell::App& app);

// The links, or an empty set before the start-up registered them.
const RecordLinks& record_links(shell::App& app);

}  // namespace brimlow::record
