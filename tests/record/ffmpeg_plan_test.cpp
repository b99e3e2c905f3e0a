// What the ffmpeg recorder decides from what it sees of its parts, without processes: when a
// recording is over and why, what the user hears while it runs, how each part is ended at the
// stop, and what is kept, marked and said once they ended.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>

#include "record/ffmpeg_plan.hpp"

namespace brimlow::record {

// Lets gtest print a Plan by its set fields when a case's plan differs from the expected one; it
// sits in Plan's namespace so gtest finds it there.
void PrintTo(const Plan& p, std::ostream* out) {
  // Writes a name only when its flag is on, so a default Plan prints as nothing and a failure
  // shows just the fields that are set.
  auto flag = [&](const char* name, bool on) {
    if (on) *out << name << " ";
  };
  // The end cause is printed as its enum's integer value, so reading it needs EndCause's order.
  if (p.end) *out << "end=" << static_cast<int>(*p.end) << " ";
  for (const auto& notice : p.notices) *out << "notice=\"" << notice << "\" ";
  flag("picture_told", p.picture_told);
  flag("sound_told", p.sound_told);
  flag("interrupt_picture", p.interrupt_picture);
  flag("interrupt_sound", p.interrupt_sound);
  flag("kill_picture", p.kill_picture);
  flag("kill_sound", p.kill_sound);
  if (p.look_again) *out << "look_again=" << *p.look_again << " ";
  flag("ended", p.ended);
  flag("cut_picture", p.cut_picture);
  flag("cut_sound", p.cut_sound);
  flag("join", p.join);
  flag("look_at_output", p.look_at_output);
  // Of the Fate values, only kRemove is printed; any other fate of the output or a part leaves no
  // trace here.
  flag("remove_output", p.output == Fate::kRemove);
  flag("remove_picture_part", p.picture_part == Fate::kRemove);
  flag("remove_sound_part", p.sound_part == Fate::kRemove);
  flag("mark", p.mark);
  flag("failed", p.failed);
  flag("still_writing", p.still_writing);
  flag("mark_unflushed", p.mark_unflushed);
  if (p.words) *out << "words=\"" << *p.words << "\"";
}

namespace {

using platform::JoinedRecording;
using platform::JoinFailure;

// A recording with a microphone ten seconds in, both parts writing; its first picture came at
// 0.5 s. The parts' clock is the recorder's plus 100 s.
Look recording() {
  Look look;
  // Recorder clock, seconds. The picture file last grew at 9.95 and the sound's at 9.9, so neither
  // has stood still at this moment.
  look.now = 10;
  look.zero = 0.5;
  look.output = "/v/rec.mp4";
  look.folder = "/v";
  // Reach 109.9 on the parts' clock is 9.9 s on the recorder's, just short of now. A size of
  // 4,000,000 with a step of 60,000 is what the size-limit case measures its next write against.
  look.picture = {.file_seen = true,
                  .file_there = true,
                  .size = 4'000'000,
                  .step = 60'000,
                  .moved_at = 9.95,
                  .worked_at = 9.95,
                  .reach = 109.9};
  // PartLook is named because sound is an optional: the cases reach it with -> and drop it with
  // reset().
  look.sound = PartLook{.file_seen = true,
                        .file_there = true,
                        .size = 160'000,
                        .step = 4'000,
                        .moved_at = 9.9,
                        .worked_at = 9.9,
                        .reach = 109.8};
  // Picture and sound are written to separate part files and joined afterwards; alone() turns this
  // off for the single-file form.
  look.parted = true;
  // Ten gigabytes, far more than any step; the disk cases lower it to 30,000 or 100,000.
  look.free_bytes = 10'000'000'000;
  look.pictures_counted = true;
  return look;
}

// The stop came at 10 s and the picture was told to finish then; it has finished.
void stopping(Look& look, Instant now) {
  // The stop is at 10 on the recorder's clock and 110 on the parts' clock (the 100 s offset). The
  // sound part is left running and uninterrupted, so each case decides its state.
  look.stage = Stage::kStopping;
  // The look's moment is passed in, so cases can place it before, at or past the waits that follow
  // the stop.
  look.now = now;
  look.stop_at = 10;
  look.stop_clock = 110;
  look.picture.interrupted_at = 10;
  look.picture.running = false;
  look.picture.ended_at = 10.1;
}

// Both parts ended after the stop at 10 s.
void ended(Look& look) {
  // Looks at 10.4, after both parts ended: the picture at 10.1 and the sound at 10.3.
  stopping(look, 10.4);
  look.stage = Stage::kEnded;
  look.sound->running = false;
  look.sound->interrupted_at = 10.2;
  look.sound->ended_at = 10.3;
}

// Its microphone's file kept up with the clock from 2 s on: at most 0.4 s behind it.
void kept_up(Look& look) {
  // Only the lag and the time it has been watched are set; the file's reach stays at 109.8, short
  // of the stop's 110.
  look.sound->held_from = 2;
  look.sound->lag = 0.4;
}

// 280 pictures from the first picture (0.5 s, on the parts' clock 100.5 s) to the stop; the sound
// starts where its first silence, from the start, ends.
JoinedRecording joined(bool sound, std::vector<std::pair<double, double>> silences = {}) {
  // 280 pictures over 9.5 s is about 29.5 a second, close enough to 30 that no rate is named
  // unless a case changes frames.
  JoinedRecording made;
  made.frames = 280;
  made.seconds = 9.5;
  made.picture_start = 100.5;
  made.sound = sound;
  made.silences = std::move(silences);
  // A sound start is taken only from a silence that begins at 0: {{0, 0.56}} gives sound_from
  // 0.56, while {{3.2, 5.0}} alone leaves it unset.
  if (sound && !made.silences.empty() && made.silences.front().first == 0) {
    made.sound_from = made.silences.front().second;
  }
  return made;
}

// Takes the recording by value and returns the copy, so it chains onto joined(); e.g. 63 frames
// over the 9.5 s to the stop is 6.63 a second, told as 6.6.
JoinedRecording with_frames(JoinedRecording made, std::uint64_t frames) {
  made.frames = frames;
  return made;
}

// Without a microphone: the picture part writes the output itself.
void alone(Look& look) {
  // The picture part then writes the output itself and there is no microphone part to look at.
  look.parted = false;
  look.sound.reset();
}

// Ended without a microphone: the output holds `frames` pictures over `seconds`.
void one_file_with(Look& look, std::uint64_t frames, double seconds) {
  // ended() runs first because alone() would otherwise drop the sound before ended() writes into
  // it through ->.
  ended(look);
  alone(look);
  // The rate is counted to the stop, not over output_seconds: 1 frame gives 1/9.5 ≈ 0.1 fps rather
  // than 1/0.033, and 285 frames give 30, which is not told.
  look.content = Content::kPictures;
  look.output_frames = frames;
  look.output_seconds = seconds;
}

constexpr const char* kNothing = "the screen could not be recorded";
// Names /v and /v/rec.mp4 because those are recording()'s folder and output.
constexpr const char* kKeptForRoom =
    "the disk is full; what was recorded is kept in /v and made into /v/rec.mp4 when Brimlow next "
    "starts with room on the disk";

TEST(FfmpegPlan, WhatToEndKeepAndTell) {
  // Each case changes a fresh recording() and names the whole plan expected of it; fields left out
  // are expected at their defaults.
  struct Case {
    const char* what;
    std::function<void(Look&)> change;
    Plan expected;
  };
  // For outcomes where both part files go once the output is settled, whether joined or not kept.
  const auto remove_parts = [](Plan plan) {
    plan.picture_part = plan.sound_part = Fate::kRemove;
    return plan;
  };
  const std::vector<Case> cases{
      // While it runs: over or not, and what the user hears.
      {"both parts write", [](Look&) {}, {}},
      {"the save folder is removed",
       [](Look& l) { l.folder_there = false; },
       {.end = EndCause::kFolderGone}},
      {"the picture part's file is removed",
       [](Look& l) { l.picture.file_there = false; },
       {.end = EndCause::kFileGone}},
      {"the picture part's file is removed before a look saw it, after ffmpeg counted pictures",
       [](Look& l) {
         // Unlike the case below, pictures_counted stays true, so the missing file still ends the
         // recording though no look ever saw it.
         l.picture.file_seen = false;
         l.picture.file_there = false;
       },
       {.end = EndCause::kFileGone}},
      {"the picture part's file is not there yet, and no picture was counted",
       [](Look& l) {
         // The whole PartLook is replaced; only worked_at 9.95 is set, so the part shows work and
         // nothing else.
         l.picture = {.file_seen = false, .file_there = false, .worked_at = 9.95};
         l.pictures_counted = false;
       },
       {}},
      {"the picture part ends with room on the disk",
       [](Look& l) {
         // Ending with ten gigabytes free is not put on the disk: the cause is kStopped.
         l.picture.running = false;
         l.picture.ended_at = 10;
       },
       {.end = EndCause::kStopped}},
      {"the picture part ends on a full disk",
       [](Look& l) {
         // 30,000 bytes free is less than one 60,000-byte step.
         l.picture.running = false;
         l.free_bytes = 30'000;
       },
       {.end = EndCause::kDiskFull}},
      {"the picture stands still a second on a disk too full for its next write",
       [](Look& l) {
         // Standing still for 1.1 s here with 100,000 bytes free ends it, while the next two cases
         // show that the stand-still with room, or the same free bytes while writing, do not.
         l.picture.moved_at = 8.9;
         l.free_bytes = 100'000;
       },
       {.end = EndCause::kDiskFull}},
      {"the picture stands still a second with room",
       [](Look& l) { l.picture.moved_at = 8.9; },
       {}},
      {"the picture writes on a nearly full disk", [](Look& l) { l.free_bytes = 100'000; }, {}},
      {"the picture stands still at the largest file the system allows",
       [](Look& l) {
         // The next step would take the file from 4,000,000 to 4,060,000 bytes, past the 4,050,000
         // limit.
         l.picture.moved_at = 8.9;
         l.picture.size_limit = 4'050'000;
       },
       {.end = EndCause::kTooLarge}},
      {"the picture part is ended by the system's file size limit",
       [](Look& l) {
         // SIGXFSZ is the signal a process gets when it writes past its file size limit.
         l.picture.running = false;
         l.picture.end_signal = SIGXFSZ;
       },
       {.end = EndCause::kTooLarge}},
      {"the microphone's part ends on a full disk: the disk, not the microphone",
       [](Look& l) {
         // The cause is the disk and no microphone notice is planned, though only the sound part
         // ended.
         l.sound->running = false;
         l.free_bytes = 30'000;
       },
       {.end = EndCause::kDiskFull}},
      {"the microphone's part ends",
       [](Look& l) {
         // The notice gives the end time in whole seconds: 9.7 is shown as 0:09.
         l.sound->running = false;
         l.sound->ended_at = 9.7;
       },
       {.notices = {"The microphone stopped at 0:09: the recording goes on without sound."},
        .sound_told = true}},
      {"the microphone's part ends without having written",
       [](Look& l) {
         // A part that never grew its file is told as one that could not record, not as one that
         // stopped.
         l.sound->running = false;
         l.sound->moved_at = std::nullopt;
       },
       {.notices = {"The microphone could not be recorded: the recording goes on without sound."},
        .sound_told = true}},
      {"the microphone's end was told",
       [](Look& l) {
         // Once told, no notice is repeated, but sound_told stays set in the plan.
         l.sound->running = false;
         l.sound->told = true;
       },
       {.sound_told = true}},
      {"the microphone's file stood still for the stall, whatever ffmpeg says",
       [](Look& l) { l.sound->moved_at = 3.9; },
       {.notices = {"The microphone has sent no sound for 6 s: the recording goes on."},
        .sound_told = true}},
      {"a slow start: neither part wrote yet",
       [](Look& l) {
         // With no first picture and no writes there is nothing to measure a stand-still from, so
         // nothing is planned.
         l.zero = std::nullopt;
         l.picture.moved_at = l.sound->moved_at = std::nullopt;
         l.picture.reach = l.sound->reach = std::nullopt;
       },
       {}},
      {"a microphone that wrote nothing since the first picture, for the stall",
       [](Look& l) {
         // Counted from the first picture at 3.5: 6.5 s without sound, told as 6 s, as 6.1 s is in
         // the case above.
         l.zero = 3.5;
         l.sound->moved_at = std::nullopt;
       },
       {.notices = {"The microphone has sent no sound for 6 s: the recording goes on."},
        .sound_told = true}},
      {"a microphone that sends in blocks 2 s apart", [](Look& l) { l.sound->moved_at = 8.0; }, {}},
      {"the picture part shows no sign of work for the stall",
       [](Look& l) {
         // Both the last sign of work and the last write are at 3.5, 6.5 s before now; the start
         // is shown as 0:03.
         l.picture.worked_at = 3.5;
         l.picture.moved_at = 3.5;
       },
       {.notices = {"The screen recording has stood still for 6 s (since 0:03)."},
        .picture_told = true}},
      {"the picture part works again after its stand-still was told",
       [](Look& l) { l.picture.told = true; },
       {}},

      // The stop at 10 s: how each part is ended.
      {"the stop: the picture is told to finish, the microphone's stamps are short of it",
       [](Look& l) {
         // stopping() marks the picture as already interrupted and ended, so it is set back to
         // running to see the stop itself. The sound's reach of 109.8 is short of 110, so it is
         // not told yet.
         stopping(l, 10);
         l.picture.running = true;
         l.picture.interrupted_at = std::nullopt;
       },
       {.interrupt_picture = true, .look_again = 10.1}},
      {"the microphone's file reaches the stop: it is told to finish",
       [](Look& l) {
         // A reach of 110.02 passes the stop's 110 on the parts' clock.
         stopping(l, 10.3);
         l.sound->reach = 110.02;
       },
       {.interrupt_sound = true, .look_again = 10.55}},
      {"a microphone whose last block is still to come is waited for",
       [](Look& l) {
         // At 12.5 the sound reaches only 108.2; its last write at 8.2 was 1.8 s before the stop,
         // and it is still waited for.
         stopping(l, 12.5);
         l.sound->moved_at = 8.2;
         l.sound->reach = 108.2;
       },
       {.look_again = 12.6}},
      {"the late block did not come within the wait",
       [](Look& l) {
         // At 13 the same microphone is given up: killed, with the next look a second later at 14.
         stopping(l, 13);
         l.sound->moved_at = 8.2;
       },
       {.kill_sound = true, .look_again = 14}},
      {"a microphone that sent nothing does not hold the stop",
       [](Look& l) {
         // No write and no reach: it is killed at the stop itself.
         stopping(l, 10);
         l.sound->moved_at = std::nullopt;
         l.sound->reach.reset();
       },
       {.kill_sound = true, .look_again = 11}},
      {"a microphone quiet for longer than a block does not hold the stop",
       [](Look& l) {
         // The last write at 6.5 is 3.5 s before the stop, against 1.8 s in the waited-for case
         // above.
         stopping(l, 10);
         l.sound->moved_at = 6.5;
       },
       {.kill_sound = true, .look_again = 11}},
      {"a microphone that kept up with the clock is left to read just past the stop",
       [](Look& l) {
         // The next look comes 0.05 s after the stop, and nothing is interrupted yet.
         stopping(l, 10);
         kept_up(l);
       },
       {.look_again = 10 + 0.05}},
      {"then told to finish, however far its file reaches, and given the picture's time",
       [](Look& l) {
         // Its reach is still 109.8, short of 110, yet it is told to finish, with 2.5 s before the
         // next look.
         stopping(l, 10.05);
         kept_up(l);
       },
       {.interrupt_sound = true, .look_again = 10.05 + 2.5}},
      {"a microphone that kept up and was told to finish is not killed for its next block",
       [](Look& l) {
         // At 10.6 its reach is still short of the stop, yet it is not killed, and the next look
         // stays at 10.05 + 2.5.
         stopping(l, 10.6);
         kept_up(l);
         l.sound->interrupted_at = 10.05;
       },
       {.look_again = 10.05 + 2.5}},
      {"a microphone that fell a block behind waits for its file to reach the stop",
       [](Look& l) {
         // A lag of 2.1 s instead of 0.4 is enough to fall back to waiting for the reach, looking
         // again in 0.1 s.
         stopping(l, 10.05);
         l.sound->held_from = 2;
         l.sound->lag = 2.1;
       },
       {.look_again = 10.05 + 0.1}},
      {"so does one watched for less than a block's time",
       [](Look& l) {
         // Watched from 8 instead of 2, with the same small lag.
         stopping(l, 10.05);
         l.sound->held_from = 8;
         l.sound->lag = 0.4;
       },
       {.look_again = 10.05 + 0.1}},
      {"and one whose file is far behind the stop",
       [](Look& l) {
         // A reach of 108.5 is 1.5 s short of the stop's 110.
         stopping(l, 10.05);
         kept_up(l);
         l.sound->reach = 108.5;
       },
       {.look_again = 10.05 + 0.1}},
      {"a microphone told to finish that waits for its next block is killed",
       [](Look& l) {
         // Interrupted at 10.3 without kept_up, its reach short of 110: killed at 10.6, with the
         // next look a second later.
         stopping(l, 10.6);
         l.sound->interrupted_at = 10.3;
       },
       {.kill_sound = true, .look_again = 11.6}},
      {"a picture part past its time is killed",
       [](Look& l) {
         // The picture was told to finish at 10 and still runs at 12.5, 2.5 s later: it is killed.
         stopping(l, 12.5);
         l.picture.running = true;
         l.sound->running = false;
       },
       {.kill_picture = true, .look_again = 13.5}},
      {"a picture part without a sign of work is killed at once",
       [](Look& l) {
         // Its last sign of work was at 3.5, so it is killed at the stop without being told to
         // finish.
         stopping(l, 10);
         l.picture.running = true;
         l.picture.worked_at = 3.5;
         l.sound->running = false;
       },
       {.kill_picture = true, .look_again = 11}},
      {"killed parts that did not end within a second are given up",
       [](Look& l) {
         // Both were killed at 12.5; at 13.5 the plan stops waiting and calls them ended, though
         // the picture still runs.
         stopping(l, 13.5);
         l.picture.running = true;
         l.picture.killed_at = l.sound->killed_at = 12.5;
       },
       {.ended = true}},
      {"both parts ended",
       [](Look& l) {
         // The picture ended at 10.1, and with the sound no longer running both have ended.
         stopping(l, 10.5);
         l.sound->running = false;
       },
       {.ended = true}},
      {"a recording thrown away is killed at once",
       [](Look& l) {
         // With discard, neither part is told to finish first: both are killed.
         stopping(l, 10);
         l.picture.running = true;
         l.discard = true;
       },
       {.kill_picture = true, .kill_sound = true, .look_again = 11}},

      // Once the parts ended: what to keep and to say.
      {"a picture part that could not be ended stays with its mark",
       [](Look& l) {
         // The parts are kept apart with the recording's mark, for the next start to join.
         ended(l);
         l.picture.running = true;
       },
       {.mark = true,
        .failed = true,
        .still_writing = true,
        .words = "the screen recording could not be ended; what it recorded is kept apart and "
                 "made into the recording at the next start"}},
      {"a file that could not be ended is left as it is",
       [](Look& l) {
         // Without a microphone there are no parts to mark: only still_writing and the words.
         ended(l);
         alone(l);
         l.picture.running = true;
       },
       {.failed = true,
        .still_writing = true,
        .words = "the screen recording could not be ended; its file is left as it is"}},
      {"a killed picture part is cut to what plays and the parts are joined",
       [](Look& l) {
         // A kill may leave a partly written end, so the picture is cut to what plays before the
         // join.
         ended(l);
         l.picture.killed_at = 12.5;
       },
       {.cut_picture = true, .join = true}},
      {"a part that ended by itself is cut too",
       [](Look& l) {
         // The sound ended at 6, before the stop at 10: it ended by itself.
         ended(l);
         l.sound->ended_at = 6;
       },
       {.cut_sound = true, .join = true}},
      {"a hanging or empty ffmpeg wrote no picture: nothing is kept or marked",
       [](Look& l) {
         // With no reach and an empty file, the plan fails without a join, removing both parts.
         ended(l);
         l.picture.reach.reset();
         l.picture.size = 0;
       },
       remove_parts({.failed = true, .words = kNothing})},
      {"joined with all its sound",
       [](Look& l) {
         // The silence from 0 to 0.3 only sets where the sound starts; a 0.3 s start is not told.
         ended(l);
         l.joined = joined(true, {{0, 0.3}});
       },
       remove_parts({})},
      {"a joined file whose folder could not be flushed is kept, said to be at risk, and keeps "
       "its mark",
       [](Look& l) {
         // The join's not_durable text follows "may not survive a power loss: " in the words, and
         // the mark stays.
         ended(l);
         auto made = joined(true);
         made.not_durable = "the folder /v could not be flushed to the disk (Input/output error)";
         l.joined = made;
       },
       remove_parts({.mark_unflushed = true,
                     .words = "the recording is kept, but may not survive a power loss: the "
                              "folder /v could not be flushed to the disk (Input/output error)"})},
      {"only silences of 1.5 s and more are named, from the file's own stamps",
       [](Look& l) {
         // {3.2, 5.0} is 1.8 s and {8.0, 9.5} 1.5 s, so both are named, in whole seconds; {7.0,
         // 7.5} is 0.5 s and is left out; {0, 0.3} is the sound's start.
         ended(l);
         l.joined = joined(true, {{0, 0.3}, {3.2, 5.0}, {7.0, 7.5}, {8.0, 9.5}});
       },
       remove_parts(
           {.words = "the microphone was silent from 0:03 to 0:05, and from 0:08 to 0:09"})},
      {"joined without sound: the microphone sent none",
       [](Look& l) {
         // The sound's reach is dropped too, so the part never wrote sound.
         ended(l);
         l.sound->reach.reset();
         l.joined = joined(false);
       },
       remove_parts({.words = "no sound: the microphone sent none"})},
      {"sound that starts 0.56 s after the first picture is told with its delay",
       [](Look& l) {
         // The start of 0.56 s is told to one decimal: 0.6 s.
         ended(l);
         l.joined = joined(true, {{0, 0.56}});
       },
       remove_parts({.words = "the sound starts 0.6 s after the first picture"})},
      {"a late start is told as such, a silence after it as silence",
       [](Look& l) {
         // The first silence gives the 2.0 s start; the second is named as a silence.
         ended(l);
         l.joined = joined(true, {{0, 2.0}, {4.0, 6.0}});
       },
       remove_parts({.words = "the sound starts 2.0 s after the first picture; the microphone was "
                              "silent from 0:04 to 0:06"})},
      {"a joined recording that kept 6.6 pictures a second of 30 is kept and says so",
       [](Look& l) {
         // 63 / 9.5 ≈ 6.6 pictures a second.
         ended(l);
         l.joined = with_frames(joined(true), 63);
       },
       remove_parts({.words = "kept 6.6 fps of 30 (the computer was too busy)"})},
      {"half the pictures a second is not told",
       [](Look& l) {
         // 143 / 9.5 ≈ 15.05, just at half of 30, so no rate is told.
         ended(l);
         l.joined = with_frames(joined(true), 143);
       },
       remove_parts({})},
      {"a joined file that ends early counts to the stop, not to its last picture",
       [](Look& l) {
         ended(l);
         // 24 pictures over the 9.5 s from the first picture to the stop is 2.5 a second; over the
         // file's own 3.5 s it would be 6.9.
         auto made = with_frames(joined(true), 24);
         made.seconds = 3.5;
         l.joined = made;
       },
       remove_parts({.words = "kept 2.5 fps of 30 (the computer was too busy)"})},
      {"a stand-still, told on its own, is not counted as busy",
       [](Look& l) {
         ended(l);
         // The 6.5 s stand-still is left out of the count: 60 / (9.5 − 6.5) = 20 a second, not
         // told, where 60 / 9.5 ≈ 6.3 would be.
         l.stills = {{1.0, 7.5}};
         l.joined = with_frames(joined(true), 60);
       },
       remove_parts({.words = "the screen recording stood still from 0:01 to 0:07"})},
      {"a sound part with no sound of the recording's time goes: a later join finds the same",
       [](Look& l) {
         ended(l);
         // The sound_problem leads to the same words as a microphone that sent nothing.
         auto made = joined(false);
         made.sound_problem = "no sound from the recording's time";
         l.joined = made;
       },
       remove_parts({.words = "no sound: the microphone sent none"})},
      {"a full disk: the join has no room, both parts stay with their mark",
       [](Look& l) {
         ended(l);
         // The join had no room, so both parts stay with the mark, and the words say they will be
         // joined when the disk has room.
         l.ended = EndCause::kDiskFull;
         l.joined = std::unexpected(JoinFailure::kNoSpace);
       },
       {.mark = true, .failed = true, .words = kKeptForRoom}},
      {"a full disk that left room for the join",
       [](Look& l) {
         // The join fitted, so the parts go; failed stays set and the words name only the disk.
         ended(l);
         l.ended = EndCause::kDiskFull;
         l.joined = joined(true);
       },
       remove_parts({.failed = true, .words = "the disk is full"})},
      {"the join cannot read a part now",
       [](Look& l) {
         // An unreadable part keeps both parts marked for the next start.
         ended(l);
         l.joined = std::unexpected(JoinFailure::kUnreadable);
       },
       {.mark = true,
        .failed = true,
        .words = "the recording could not be made into its file; what was recorded is kept, and "
                 "the next start tries again"}},
      {"the join finds no picture: the sound goes too",
       [](Look& l) {
         // Without a picture the sound is not kept either.
         ended(l);
         l.joined = std::unexpected(JoinFailure::kNoPicture);
       },
       remove_parts({.failed = true, .words = kNothing})},
      {"the picture part was removed while recording: nothing is said to be kept",
       [](Look& l) {
         // With the picture's file gone, no join is planned and the words name the output, not the
         // part.
         ended(l);
         l.ended = EndCause::kFileGone;
         l.picture.file_there = false;
       },
       remove_parts({.failed = true, .words = "the file /v/rec.mp4 was removed while recording"})},
      {"stand-stills while it ran and up to the stop",
       [](Look& l) {
         // Besides the listed still, the picture's last write at 6.5 stands still up to the stop:
         // 6.0 to 9.5 s after the first picture at 0.5, shown as 0:06 to 0:09.
         ended(l);
         l.picture.moved_at = 6.5;
         l.stills = {{2.0, 5.5}};
         l.joined = joined(true);
       },
       remove_parts({.words = "the screen recording stood still from 0:02 to 0:05, and from "
                              "0:06 to 0:09"})},
      {"one file with pictures that ended by itself is kept as a failure",
       [](Look& l) {
         // The output is kept, since it holds pictures, but the recording is a failure.
         ended(l);
         alone(l);
         l.ended = EndCause::kStopped;
         l.content = Content::kPictures;
       },
       {.failed = true, .words = "the screen recording stopped unexpectedly"}},
      {"one file that held one picture in 9.5 s is kept and says so",
       [](Look& l) { one_file_with(l, 1, 0.033); },
       {.words = "kept 0.1 fps of 30 (the computer was too busy)"}},
      {"one file with 30 pictures a second", [](Look& l) { one_file_with(l, 285, 9.5); }, {}},
      {"one file without pictures from an ffmpeg that ended at once",
       [](Look& l) {
         // An output with no pictures is removed.
         ended(l);
         alone(l);
         l.ended = EndCause::kStopped;
         l.content = Content::kNoPictures;
       },
       {.output = Fate::kRemove, .failed = true, .words = kNothing}},
      {"one file that does not play, from an ffmpeg that said it made pictures",
       [](Look& l) {
         // A file that does not play is removed here, unlike the disk-full case below.
         ended(l);
         alone(l);
         l.content = Content::kNotPlayable;
       },
       {.output = Fate::kRemove, .failed = true, .words = kNothing}},
      {"one file cut short by a failure after pictures: kept, the finish cuts it",
       [](Look& l) {
         // The same unplayable content after a disk-full end is kept.
         ended(l);
         alone(l);
         l.ended = EndCause::kDiskFull;
         l.content = Content::kNotPlayable;
       },
       {.failed = true, .words = "the disk is full"}},
      {"one file that cannot be looked at now is kept",
       [](Look& l) {
         // A file that cannot be read now is kept with nothing to say.
         ended(l);
         alone(l);
         l.content = Content::kUnreadable;
       },
       {}},
      {"one file whose folder was removed",
       [](Look& l) {
         // The folder cause names the folder from recording(), /v.
         ended(l);
         alone(l);
         l.ended = EndCause::kFolderGone;
         l.content = Content::kNoPictures;
       },
       {.output = Fate::kRemove,
        .failed = true,
        .words = "the save folder /v was removed while recording"}},
      {"a recording thrown away keeps nothing and joins nothing",
       [](Look& l) {
         // Both parts are removed and no join or cut is planned.
         ended(l);
         l.discard = true;
       },
       remove_parts({})},
  };
  // Each case starts from a fresh recording(), so no change carries over into the next case.
  for (const Case& c : cases) {
    Look look = recording();
    c.change(look);
    // A failure shows both plans through PrintTo above and the case's description.
    EXPECT_EQ(plan_recording(look), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace brimlow::record
