#include "record/ffmpeg_plan.hpp"

#include <fmt/format.h>

#include <csignal>

#include <algorithm>
#include <cmath>

namespace brimlow::record {
namespace {

// Free space below what a part writes at once (twice the most it grew between two looks) and
// this: the next write does not fit.
constexpr std::uintmax_t kNearlyFull = 64 << 10;
// A picture part whose file has not grown this long, on a disk too full for its next write,
// stopped for it (its fragments come five times a second).
constexpr double kFullStill = 1.0;
// A microphone whose file has not grown this long before the stop is not between two bursts: it
// holds nothing that is still to come, and is ended at once.
constexpr double kSoundQuiet = 3.0;
// A microphone told to finish once its file reached the stop: past this, what it still holds is
// from after the stop, and it is killed (a source that sends in bursts holds it until the next).
constexpr double kSoundFinish = 0.25;
// A microphone whose file's stamps were never further than this behind the clock, in the time a
// source that sends in blocks takes between two, and reach this close to the stop, keeps up with
// the clock: it sends its sound as it comes, so what it has read at the stop is all it holds of
// the time before it. (Its fragments come four times a second.)
constexpr double kSteadyLag = 1.0;
constexpr double kSteadyWatch = kSoundQuiet;
// Such a one is told to finish this long after the stop (the sound the join keeps past it): told
// at the stop, the sound it still had to read, some 60 ms of it, was missing from the end.
constexpr double kSteadyLead = 0.05;
// How often the stop looks at a microphone's file while it waits for its sound to reach the stop.
constexpr double kLookInterval = 0.1;
// The pictures a second the screen is grabbed at; a kept recording with fewer than half of them
// fell behind, and the user hears how many it kept.
constexpr double kAskedFps = 30;
constexpr double kBehindFps = kAskedFps / 2;
// Sound that starts later than this after the first picture is told with its delay.
constexpr double kSoundDelay = 0.3;

std::string joined_spans(std::string text, const std::vector<std::pair<double, double>>& spans) {
  for (std::size_t i = 0; i < spans.size(); ++i) {
    text += fmt::format("{} from {} to {}", i == 0 ? "" : ", and", moment(spans[i].first),
                        moment(spans[i].second));
  }
  return text;
}

double since_zero(const Look& look, Instant at) {
  return std::max(0.0, at - look.zero.value_or(0));
}

bool space_low(const Look& look) {
  if (!look.free_bytes) return false;
  std::uintmax_t step = look.picture.step;
  if (look.sound) step = std::max(step, look.sound->step);
  return *look.free_bytes < kNearlyFull + 2 * step;
}

bool at_size_limit(const PartLook& part) {
  if (!part.size_limit) return false;
  const std::uintmax_t room = std::max<std::uintmax_t>(kNearlyFull, 2 * part.step);
  return part.size + room >= *part.size_limit;
}

// The picture's file was there and is no more. ffmpeg counts a picture only once its file is
// open, so a count is as good as a look that saw the file: one removed between two looks.
bool picture_file_went(const Look& look) {
  return (look.picture.file_seen || look.pictures_counted) && !look.picture.file_there;
}

// Why the picture part ended or stopped writing: what can be seen of the folder, the file and
// the disk, else that it stopped.
EndCause cause_of_halt(const Look& look) {
  if (!look.folder_there) return EndCause::kFolderGone;
  if (picture_file_went(look)) return EndCause::kFileGone;
  // The system ends a process whose file grows past the size it allows with this signal.
  if (look.picture.end_signal == SIGXFSZ) return EndCause::kTooLarge;
  if (space_low(look)) return EndCause::kDiskFull;
  if (at_size_limit(look.picture)) return EndCause::kTooLarge;
  return EndCause::kStopped;
}

// The words when nothing of the recording is kept: its own end when that explains it.
std::string nothing_words(const Look& look) {
  if (look.ended && *look.ended != EndCause::kStopped) return end_words(*look.ended, look);
  return "the screen could not be recorded";
}

// Why the running recording ends by itself now, if it does: its folder or file went, its
// picture part ended, or it stands still on a full disk or at the largest file allowed.
std::optional<EndCause> own_end(const Look& look) {
  const PartLook& picture = look.picture;
  const bool halted = !picture.running || look.now - picture.moved_at.value_or(0) >= kFullStill;
  if (!look.folder_there || picture_file_went(look) || !picture.running) {
    return cause_of_halt(look);
  }
  if (halted && space_low(look)) return EndCause::kDiskFull;
  if (halted && at_size_limit(picture)) return EndCause::kTooLarge;
  // The microphone's part could not write either: the disk, not the microphone.
  if (look.sound && !look.sound->running && space_low(look)) return EndCause::kDiskFull;
  return std::nullopt;
}

// Tells once that the picture part stands still, until it works again.
void tell_picture(const Look& look, Plan& plan) {
  const PartLook& picture = look.picture;
  const bool still = look.now - picture.worked_at >= look.stall;
  if (still && !picture.told) {
    plan.notices.push_back(
        fmt::format("The screen recording has stood still for {:.0f} s (since {}).", look.stall,
                    moment(since_zero(look, picture.worked_at))));
  }
  plan.picture_told = still;
}

// Tells once that the microphone ended, and that it is silent until it sends again.
void tell_sound(const Look& look, const PartLook& sound, Plan& plan) {
  if (!sound.running) {
    if (!sound.told) {
      plan.notices.push_back(
          !sound.moved_at
              ? std::string("The microphone could not be recorded: the recording goes on "
                            "without sound.")
              : fmt::format("The microphone stopped at {}: the recording goes on without sound.",
                            moment(since_zero(look, sound.ended_at.value_or(look.now)))));
    }
    plan.sound_told = true;
  } else if (look.zero) {
    // Counted from the recording's first picture: a slow start is not the microphone's.
    const bool silent = look.now - std::max(sound.moved_at.value_or(0), *look.zero) >= look.stall;
    if (silent && !sound.told) {
      plan.notices.push_back(fmt::format(
          "The microphone has sent no sound for {:.0f} s: the recording goes on.", look.stall));
    }
    plan.sound_told = silent;
  }
}

Plan running(const Look& look) {
  Plan plan;
  plan.picture_told = look.picture.told;
  plan.sound_told = look.sound && look.sound->told;
  if (look.ended || look.stop_at) return plan;
  plan.end = own_end(look);
  if (plan.end) return plan;
  tell_picture(look, plan);
  if (look.sound) tell_sound(look, *look.sound, plan);
  return plan;
}

// The stop's answer being made: what each part is sent, and the soonest look again.
class Ending {
 public:
  explicit Ending(const Look& look) : now(look.now) {}
  // Looks again at `at` at the latest.
  void until(Instant at) {
    waiting_ = true;
    at = std::max(at, now);
    if (!plan.look_again || at < *plan.look_again) plan.look_again = at;
  }
  // Waits out a killed part's end.
  void killed(Instant at) {
    if (now < at + kKillWait) until(at + kKillWait);
  }
  void kill(bool& flag) {
    flag = true;
    until(now + kKillWait);
  }
  Plan done() {
    plan.ended = !waiting_;
    return plan;
  }

  const Instant now;
  Plan plan;

 private:
  bool waiting_ = false;
};

// Nothing of a recording thrown away is kept: nothing needs finishing, each part is killed.
void end_thrown_away(const PartLook& part, bool& kill, Ending& ending) {
  if (!part.running) return;
  if (part.killed_at) {
    ending.killed(*part.killed_at);
  } else {
    ending.kill(kill);
  }
}

// The picture part is told to finish its file, and killed past its time.
void end_picture(const Look& look, Ending& ending) {
  const PartLook& picture = look.picture;
  const Instant now = ending.now;
  if (!picture.running) return;
  if (picture.killed_at) {
    ending.killed(*picture.killed_at);
  } else if (!picture.interrupted_at) {
    ending.plan.interrupt_picture = true;
    ending.until(now + look.quit_wait);
  } else if (now >= *picture.interrupted_at + look.quit_wait ||
             now - picture.worked_at >= look.stall) {
    // Past its time, or it shows no sign of work: it will not finish its file.
    ending.kill(ending.plan.kill_picture);
  } else {
    ending.until(*picture.interrupted_at + look.quit_wait);
  }
}

// The microphone's part is told to finish once its file holds the sound up to the stop (one
// that keeps up with the clock, just past the stop), and killed when that does not come in time.
void end_sound(const Look& look, const PartLook& sound, Ending& ending) {
  const Instant now = ending.now;
  if (!sound.running) return;
  const Instant stop_at = look.stop_at.value_or(now);
  const bool quiet = !sound.moved_at || stop_at - *sound.moved_at > kSoundQuiet;
  const Instant bound = stop_at + look.late_sound;
  const bool steady = sound.held_from && stop_at - *sound.held_from >= kSteadyWatch &&
                      sound.lag <= kSteadyLag && sound.reach &&
                      *sound.reach >= look.stop_clock - kSteadyLag;
  // Told to finish, a steady one holds only sound from before the stop: it is given the
  // picture's time to write it.
  const double finish = steady ? look.quit_wait : kSoundFinish;
  if (sound.killed_at) {
    ending.killed(*sound.killed_at);
  } else if (sound.interrupted_at) {
    if (now >= *sound.interrupted_at + finish) {
      ending.kill(ending.plan.kill_sound);
    } else {
      ending.until(*sound.interrupted_at + finish);
    }
  } else if (quiet || now >= bound) {
    // It sent nothing for longer than a burst, or its late sound did not come in time.
    ending.kill(ending.plan.kill_sound);
  } else if (steady && now < stop_at + kSteadyLead) {
    ending.until(stop_at + kSteadyLead);
  } else if (steady) {
    ending.plan.interrupt_sound = true;
    ending.until(now + finish);
  } else if (sound.reach && *sound.reach >= look.stop_clock) {
    // All its sound up to the stop is in its file: what it still holds is from after it.
    ending.plan.interrupt_sound = true;
    ending.until(now + kSoundFinish);
  } else {
    // A source that sends in bursts hands over the sound up to the stop later.
    ending.until(std::min(bound, now + kLookInterval));
  }
}

Plan stopping(const Look& look) {
  Ending ending(look);
  if (look.discard) {
    end_thrown_away(look.picture, ending.plan.kill_picture, ending);
    if (look.sound) end_thrown_away(*look.sound, ending.plan.kill_sound, ending);
  } else {
    end_picture(look, ending);
    if (look.sound) end_sound(look, *look.sound, ending);
  }
  return ending.done();
}

// What the sound of a joined recording lacks: none at all, a late start, silences.
std::vector<std::string> sound_words(const Look& look, const platform::JoinedRecording& joined) {
  if (!look.sound) return {"no sound: the microphone could not be recorded"};
  if (!joined.sound) return {"no sound: the microphone sent none"};
  std::vector<std::string> words;
  if (joined.sound_from > kSoundDelay) {
    words.push_back(
        fmt::format("the sound starts {:.1f} s after the first picture", joined.sound_from));
  }
  // The silence before the first sound is its late start, told above when it is worth telling.
  std::vector<std::pair<double, double>> silent;
  for (const auto& span : joined.silences) {
    if (span.first > 0 && span.second - span.first >= kSoundGap) silent.push_back(span);
  }
  if (!silent.empty()) words.push_back(joined_spans("the microphone was silent", silent));
  return words;
}

// The pictures a second the kept file holds, from its first picture to the stop, when known. Its
// stand-stills, told on their own, do not count: a screen grab that stood still was not busy.
std::optional<double> kept_fps(const Look& look,
                               const std::vector<std::pair<double, double>>& stills) {
  std::uint64_t frames = 0;
  double span = 0;
  if (look.parted) {
    const platform::JoinedRecording& joined = **look.joined;
    frames = joined.frames;
    span = std::max(joined.seconds, look.stop_clock - joined.picture_start);
  } else if (look.content == Content::kPictures) {
    frames = look.output_frames;
    span = look.output_seconds;
    if (look.zero && look.stop_at) span = std::max(span, *look.stop_at - *look.zero);
  }
  for (const auto& [from, to] : stills) span -= to - from;
  if (frames == 0 || span <= 0) return std::nullopt;
  return static_cast<double>(frames) / span;
}

std::string kept_for_room(const Look& look) {
  return fmt::format(
      "the disk is full; what was recorded is kept in {} and made into {} when Brimlow next "
      "starts with room on the disk",
      look.folder, look.output);
}
constexpr const char* kKeptToRetry =
    "the recording could not be made into its file; what was recorded is kept, and the next start "
    "tries again";

// A recording thrown away: its files go, removed under a process that may still write them
// (what it writes goes with its end).
Plan thrown_away(const Look& look) {
  Plan plan;
  plan.output = look.parted ? Fate::kKeep : Fate::kRemove;
  plan.picture_part = plan.sound_part = Fate::kRemove;
  plan.still_writing = look.picture.running;
  return plan;
}

// A picture part that could not be ended may still write: nothing may cut or join its file.
// Parts that hold pictures stay marked: the next start ends what still runs and joins them.
Plan still_running(const Look& look) {
  Plan plan;
  plan.failed = true;
  plan.still_writing = true;
  if (!look.parted) {
    plan.words = "the screen recording could not be ended; its file is left as it is";
  } else if (look.picture.reach) {
    plan.mark = true;
    plan.words =
        "the screen recording could not be ended; what it recorded is kept apart and made into "
        "the recording at the next start";
  } else {
    plan.picture_part = plan.sound_part = Fate::kRemove;
    plan.words = nothing_words(look);
  }
  return plan;
}

// The picture part holds nothing that plays: without a complete fragment, or as the join found.
bool parts_hold_nothing(const Look& look) {
  const PartLook& picture = look.picture;
  return look.parted && (!picture.reach || !picture.file_there ||
                         (look.joined && !look.joined->has_value() &&
                          look.joined->error() == platform::JoinFailure::kNoPicture));
}

// Before the outcome is known: a part that did not finish its file (killed, or ended by itself)
// may end in a fragment cut off mid-way; then the parts are joined, or the output looked at.
Plan make_outcome(const Look& look) {
  auto cut = [&](const PartLook& part) {
    return part.file_there &&
           (part.killed_at || part.ended_at.value_or(0) <= look.stop_at.value_or(0));
  };
  Plan plan;
  plan.cut_picture = cut(look.picture);
  plan.cut_sound = look.sound && !look.sound->running && cut(*look.sound);
  plan.join = look.parted;
  plan.look_at_output = !look.parted;
  return plan;
}

// Whether the outcome holds what is worth keeping. A file that cannot be looked at now is kept
// when ffmpeg made pictures, and so is one that does not play after a failure cut it short: the
// finish cuts it to what plays.
bool worth_keeping(const Look& look) {
  if (look.parted) return !parts_hold_nothing(look);
  return look.content == Content::kPictures ||
         (look.pictures_counted &&
          (look.content == Content::kUnreadable ||
           (look.content == Content::kNotPlayable && look.ended.has_value())));
}

// Nothing that plays: nothing to keep, the sound included.
Plan nothing_kept(const Look& look) {
  Plan plan;
  plan.failed = true;
  if (look.parted) {
    plan.picture_part = plan.sound_part = Fate::kRemove;
  } else {
    plan.output = Fate::kRemove;
  }
  plan.words = nothing_words(look);
  return plan;
}

// A join that failed: both parts stay, whatever they hold, until a join makes them the
// recording.
Plan parts_kept(const Look& look) {
  Plan plan;
  plan.failed = true;
  plan.mark = true;
  plan.words =
      look.joined->error() == platform::JoinFailure::kNoSpace ? kept_for_room(look) : kKeptToRetry;
  return plan;
}

// A kept recording: a failure when it ended by itself, and notes of what it lacks, in one
// sentence.
Plan kept(const Look& look) {
  Plan plan;
  plan.failed = look.ended.has_value();
  std::vector<std::string> notes;
  if (look.ended) notes.push_back(end_words(*look.ended, look));
  auto stills = look.stills;
  const PartLook& picture = look.picture;
  if (picture.moved_at && look.stop_at && *look.stop_at - *picture.moved_at >= kPictureGap) {
    stills.emplace_back(since_zero(look, *picture.moved_at), since_zero(look, *look.stop_at));
  }
  if (!stills.empty()) notes.push_back(joined_spans("the screen recording stood still", stills));
  if (const auto fps = kept_fps(look, stills); fps && *fps < kBehindFps) {
    notes.push_back(
        fmt::format("kept {:.1f} fps of {:.0f} (the computer was too busy)", *fps, kAskedFps));
  }
  if (look.parted) {
    plan.picture_part = plan.sound_part = Fate::kRemove;
    // A sound part that could not be read now fails the join instead: one that is left out of a
    // join holds no sound of the recording's time, and a later join would find the same.
    if (look.sound && look.sound->running) {
      // Its sound is not in the file but may be joined later: the parts stay for the next start.
      plan.picture_part = plan.sound_part = Fate::kKeep;
      plan.mark = true;
      notes.emplace_back(
          "the sound could not be added yet; it is kept and added at the next start");
    } else {
      const auto lacks = sound_words(look, **look.joined);
      notes.insert(notes.end(), lacks.begin(), lacks.end());
    }
    if (const auto& joined = **look.joined; joined.not_durable) {
      notes.push_back("the recording is kept, but may not survive a power loss: " +
                      *joined.not_durable);
      plan.mark_unflushed = true;
    }
  }
  if (!notes.empty()) {
    std::string text;
    for (const auto& note : notes) text += (text.empty() ? "" : "; ") + note;
    plan.words = text;
  }
  return plan;
}

// Once the parts ended, or could not be ended: what to keep and to say.
Plan ended(const Look& look) {
  if (look.discard) return thrown_away(look);
  if (look.picture.running) return still_running(look);
  const bool outcome_known =
      look.parted ? look.joined.has_value() : look.content != Content::kNotLooked;
  if (!parts_hold_nothing(look) && !outcome_known) return make_outcome(look);
  if (!worth_keeping(look)) return nothing_kept(look);
  if (look.parted && !look.joined->has_value()) return parts_kept(look);
  return kept(look);
}

}  // namespace

std::string moment(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, std::floor(seconds)));
  if (whole >= 3600) {
    return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

std::string end_words(EndCause cause, const Look& look) {
  switch (cause) {
    case EndCause::kFolderGone:
      return fmt::format("the save folder {} was removed while recording", look.folder);
    case EndCause::kFileGone:
      return fmt::format("the file {} was removed while recording", look.output);
    case EndCause::kDiskFull: return "the disk is full";
    case EndCause::kTooLarge:
      return fmt::format("the file {} became larger than the system allows", look.output);
    case EndCause::kStopped: break;
  }
  return "the screen recording stopped unexpectedly";
}

Plan plan_recording(const Look& look) {
  switch (look.stage) {
    case Stage::kRunning: return running(look);
    case Stage::kStopping: return stopping(look);
    case Stage::kEnded: return ended(look);
  }
  return {};
}

}  // namespace brimlow::record
