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
// A killed part that has not ended within this cannot be ended (a hung network folder).
constexpr double kKillWait = 1.0;
// How often the stop looks at a microphone's file while it waits for its sound to reach the stop.
constexpr double kLookInterval = 0.1;

std::string joined_spans(std::string text, const std::vector<std::pair<double, double>>& spans) {
  for (std::size_t i = 0; i < spans.size(); ++i) {
    text += fmt::format("{} from {} to {}", i == 0 ? "" : ", and", moment(spans[i].first),
                        moment(spans[i].second));
  }
  return text;
}

double since_zero(const Look& look, Instant at) {
  return std::max(0.0, at - std::max(look.zero, 0.0));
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

// Why the picture part ended or stopped writing: what can be seen of the folder, the file and
// the disk, else that it stopped.
EndCause cause_of_halt(const Look& look) {
  if (!look.folder_there) return EndCause::kFolderGone;
  if (look.picture.file_seen && !look.picture.file_there) return EndCause::kFileGone;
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

Plan running(const Look& look) {
  Plan plan;
  const PartLook& picture = look.picture;
  plan.picture_told = picture.told;
  plan.sound_told = look.sound && look.sound->told;
  if (look.ended || look.stop_at != kNever) return plan;
  const bool halted = !picture.running || look.now - std::max(picture.moved_at, 0.0) >= kFullStill;
  if (!look.folder_there || (picture.file_seen && !picture.file_there) || !picture.running) {
    plan.end = cause_of_halt(look);
  } else if (halted && space_low(look)) {
    plan.end = EndCause::kDiskFull;
  } else if (halted && at_size_limit(picture)) {
    plan.end = EndCause::kTooLarge;
  } else if (look.sound && !look.sound->running && space_low(look)) {
    // The microphone's part could not write either: the disk, not the microphone.
    plan.end = EndCause::kDiskFull;
  }
  if (plan.end) return plan;

  const bool still = look.now - picture.worked_at >= look.stall;
  if (still && !picture.told) {
    plan.notices.push_back(
        fmt::format("The screen recording has stood still for {:.0f} s (since {}).", look.stall,
                    moment(since_zero(look, picture.worked_at))));
  }
  plan.picture_told = still;
  if (look.sound) {
    const PartLook& sound = *look.sound;
    if (!sound.running) {
      if (!sound.told) {
        plan.notices.push_back(
            sound.moved_at == kNever
                ? std::string("The microphone could not be recorded: the recording goes on "
                              "without sound.")
                : fmt::format("The microphone stopped at {}: the recording goes on without sound.",
                              moment(since_zero(look, sound.ended_at))));
      }
      plan.sound_told = true;
    } else if (look.zero != kNever) {
      // Counted from the recording's first picture: a slow start is not the microphone's.
      const bool silent = look.now - std::max(sound.moved_at, look.zero) >= look.stall;
      if (silent && !sound.told) {
        plan.notices.push_back(fmt::format(
            "The microphone has sent no sound for {:.0f} s: the recording goes on.", look.stall));
      }
      plan.sound_told = silent;
    }
  }
  return plan;
}

Plan stopping(const Look& look) {
  Plan plan;
  const Instant now = look.now;
  bool waiting = false;
  auto until = [&](Instant at) {
    waiting = true;
    at = std::max(at, now);
    if (plan.look_again == kNever || at < plan.look_again) plan.look_again = at;
  };
  if (look.discard) {
    // Nothing of it is kept: nothing needs finishing.
    auto end = [&](const PartLook& part, bool& kill) {
      if (!part.running) return;
      if (part.killed_at == kNever) {
        kill = true;
        until(now + kKillWait);
      } else if (now < part.killed_at + kKillWait) {
        until(part.killed_at + kKillWait);
      }
    };
    end(look.picture, plan.kill_picture);
    if (look.sound) end(*look.sound, plan.kill_sound);
    plan.ended = !waiting;
    return plan;
  }
  const PartLook& picture = look.picture;
  if (picture.running) {
    if (picture.killed_at != kNever) {
      if (now < picture.killed_at + kKillWait) until(picture.killed_at + kKillWait);
    } else if (picture.interrupted_at == kNever) {
      plan.interrupt_picture = true;
      until(now + look.quit_wait);
    } else if (now >= picture.interrupted_at + look.quit_wait ||
               now - picture.worked_at >= look.stall) {
      // Past its time, or it shows no sign of work: it will not finish its file.
      plan.kill_picture = true;
      until(now + kKillWait);
    } else {
      until(picture.interrupted_at + look.quit_wait);
    }
  }
  if (look.sound && look.sound->running) {
    const PartLook& sound = *look.sound;
    const bool quiet = sound.moved_at == kNever || look.stop_at - sound.moved_at > kSoundQuiet;
    const Instant bound = look.stop_at + look.late_sound;
    const bool steady = sound.held_from && look.stop_at - *sound.held_from >= kSteadyWatch &&
                        sound.lag <= kSteadyLag && sound.reach &&
                        *sound.reach >= look.stop_clock - kSteadyLag;
    // Told to finish, a steady one holds only sound from before the stop: it is given the
    // picture's time to write it.
    const double finish = steady ? look.quit_wait : kSoundFinish;
    if (sound.killed_at != kNever) {
      if (now < sound.killed_at + kKillWait) until(sound.killed_at + kKillWait);
    } else if (sound.interrupted_at != kNever) {
      if (now >= sound.interrupted_at + finish) {
        plan.kill_sound = true;
        until(now + kKillWait);
      } else {
        until(sound.interrupted_at + finish);
      }
    } else if (quiet || now >= bound) {
      // It sent nothing for longer than a burst, or its late sound did not come in time.
      plan.kill_sound = true;
      until(now + kKillWait);
    } else if (steady && now < look.stop_at + kSteadyLead) {
      until(look.stop_at + kSteadyLead);
    } else if (steady) {
      plan.interrupt_sound = true;
      until(now + finish);
    } else if (sound.reach && *sound.reach >= look.stop_clock) {
      // All its sound up to the stop is in its file: what it still holds is from after it.
      plan.interrupt_sound = true;
      until(now + kSoundFinish);
    } else {
      // A source that sends in bursts hands over the sound up to the stop later.
      until(std::min(bound, now + kLookInterval));
    }
  }
  plan.ended = !waiting;
  return plan;
}

// What the sound of a joined recording lacks, or none.
std::optional<std::string> sound_words(const Look& look, const platform::JoinedRecording& joined) {
  if (!look.sound) return std::string("no sound: the microphone could not be recorded");
  if (!joined.sound) return std::string("no sound: the microphone sent none");
  std::vector<std::pair<double, double>> silent;
  for (const auto& span : joined.silences) {
    if (span.second - span.first >= kSoundGap) silent.push_back(span);
  }
  if (silent.empty()) return std::nullopt;
  return joined_spans("the microphone was silent", silent);
}

constexpr const char* kKeptForRoom =
    "the disk is full; what was recorded is kept and will be made into the recording once there "
    "is room";
constexpr const char* kKeptToRetry =
    "the recording could not be made into its file; what was recorded is kept, and the next start "
    "tries again";

Plan ended(const Look& look) {
  Plan plan;
  const PartLook& picture = look.picture;
  const PartLook* sound = look.sound ? &*look.sound : nullptr;
  if (look.discard) {
    // Removed under a process that may still write them: what it writes goes with its end.
    plan.output = look.parted ? Fate::kKeep : Fate::kRemove;
    plan.picture_part = plan.sound_part = Fate::kRemove;
    plan.still_writing = picture.running;
    return plan;
  }
  plan.failed = true;
  if (picture.running) {
    // It may still write: nothing may cut or join its file. Parts that hold pictures stay marked:
    // the next start ends what still runs and joins them.
    plan.still_writing = true;
    if (!look.parted) {
      plan.words = "the screen recording could not be ended; its file is left as it is";
    } else if (picture.reach) {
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
  // Without a complete fragment the picture part holds nothing that plays.
  const bool nothing = look.parted && (!picture.reach || !picture.file_there ||
                                       (look.joined && !look.joined->has_value() &&
                                        look.joined->error() == platform::JoinFailure::kNoPicture));
  if (!nothing && (look.parted ? !look.joined : look.content == Content::kNotLooked)) {
    // A part that did not finish its file (killed, or ended by itself) may end in a fragment cut
    // off mid-way.
    auto cut = [&](const PartLook& part) {
      return part.file_there && (part.killed_at != kNever || part.ended_at <= look.stop_at);
    };
    plan.cut_picture = cut(picture);
    plan.cut_sound = sound && !sound->running && cut(*sound);
    plan.join = look.parted;
    plan.look_at_output = !look.parted;
    plan.failed = false;
    return plan;
  }
  // A file that cannot be looked at now is kept when ffmpeg made pictures, and so is one that
  // does not play after a failure cut it short: the finish cuts it to what plays.
  const bool kept = look.parted
                        ? !nothing
                        : look.content == Content::kPictures ||
                              (look.pictures_counted &&
                               (look.content == Content::kUnreadable ||
                                (look.content == Content::kNotPlayable && look.ended.has_value())));
  if (!kept) {
    // Nothing that plays: nothing to keep, the sound included.
    if (look.parted) {
      plan.picture_part = plan.sound_part = Fate::kRemove;
    } else {
      plan.output = Fate::kRemove;
    }
    plan.words = nothing_words(look);
    return plan;
  }
  if (look.parted && !look.joined->has_value()) {
    // Both parts stay, whatever they hold, until a join makes them the recording.
    plan.mark = true;
    plan.words =
        look.joined->error() == platform::JoinFailure::kNoSpace ? kKeptForRoom : kKeptToRetry;
    return plan;
  }
  plan.failed = look.ended.has_value();
  std::vector<std::string> notes;
  if (look.ended) notes.push_back(end_words(*look.ended, look));
  auto stills = look.stills;
  if (picture.moved_at != kNever && look.stop_at - picture.moved_at >= kPictureGap) {
    stills.emplace_back(since_zero(look, picture.moved_at), since_zero(look, look.stop_at));
  }
  if (!stills.empty()) notes.push_back(joined_spans("the screen recording stood still", stills));
  if (look.parted) {
    const platform::JoinedRecording& joined = **look.joined;
    plan.picture_part = plan.sound_part = Fate::kRemove;
    // A sound part that could not be read now fails the join instead: one that is left out of a
    // join holds no sound of the recording's time, and a later join would find the same.
    if (sound && sound->running) {
      // Its sound is not in the file but may be joined later: the parts stay for the next start.
      plan.picture_part = plan.sound_part = Fate::kKeep;
      plan.mark = true;
      notes.emplace_back(
          "the sound could not be added yet; it is kept and added at the next start");
    } else if (auto lacks = sound_words(look, joined)) {
      notes.push_back(*lacks);
    }
  }
  if (!notes.empty()) {
    std::string text;
    for (const auto& note : notes) text += (text.empty() ? "" : "; ") + note;
    plan.words = text;
  }
  return plan;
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
