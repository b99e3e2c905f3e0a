#pragma once
// What the ffmpeg recorder does with its parts, decided from what it sees of them itself: whether
// each process runs, when it was told to finish or killed, its file (there, its size, when it last
// grew, how far its stamps reach), the free space of the folder, the stop's timing and the join's
// outcome. Never from ffmpeg's messages, which only go to the debug log. One pure function: the
// recorder takes a look, asks `plan_recording`, and carries out the answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mp4/join.hpp"

namespace brimlow::record {

// Seconds since the recorder started, on the steady clock; an instant that may not have come
// (yet) is optional. Every limit of the plan and the recorder is in seconds too.
using Instant = double;

// A gap in the sound or a stand-still of the pictures worth telling (seconds); shorter ones are a
// source that delivers in bursts, or a busy moment.
inline constexpr double kSoundGap = 1.5;
inline constexpr double kPictureGap = 3.0;
// A killed part that has not ended within this cannot be ended (a hung network folder).
inline constexpr double kKillWait = 1.0;

struct PartLook {
  bool running = true;                    // not seen to end
  std::optional<Instant> ended_at;        // when it was seen to end
  int end_signal = 0;                     // the signal that ended it; 0: it exited
  std::optional<Instant> interrupted_at;  // when it was told to finish its file
  std::optional<Instant> killed_at;       // when this program killed it
  bool file_seen = false;                 // its file was there at some look
  bool file_there = false;                // and at this one
  std::uintmax_t size = 0;                // its file's size
  std::uintmax_t step = 0;                // the most its file grew from one look to the next
  std::optional<Instant> moved_at;  // its file last grew (the picture: or ffmpeg counted a picture)
  Instant worked_at = 0;            // its last sign of work: CPU time, or its file or count moved
  bool told = false;                // the user heard that it stands still (since it last worked)
                                    // or that it ended
  std::optional<double> reach;      // how far its file's stamps reach, on the parts' clock (s)
  // When its file first held stamps, and the furthest they fell behind the parts' clock at a look
  // since then, before the stop (s): about a fragment for a source that keeps up with the clock,
  // a block for one that sends in blocks.
  std::optional<Instant> held_from;
  double lag = 0;
  // The largest file the system lets it write there (its file size limit, its folder's volume).
  std::optional<std::uintmax_t> size_limit;
};

enum class Stage : std::uint8_t {
  kRunning,   // recording: no stop yet, and it has not ended by itself
  kStopping,  // the stop (or the recording's own end) came: the parts are being ended
  kEnded,     // the parts ended or could not be ended: what to keep and to say
};

// Why a recording ended by itself.
enum class EndCause : std::uint8_t { kFolderGone, kFileGone, kDiskFull, kTooLarge, kStopped };

// What a file that the picture part wrote alone (without sound) holds, once looked at: pictures
// that play, none (no file, an empty one, or a video without pictures), bytes that do not play, or
// nothing known (it cannot be opened now: out of files, no access).
enum class Content : std::uint8_t { kNotLooked, kPictures, kNoPictures, kNotPlayable, kUnreadable };

struct Look {
  Stage stage = Stage::kRunning;
  Instant now = 0;
  std::optional<Instant> zero;  // the first picture: the moments the user reads count from it
  std::string output;           // the recording's file, as the user knows it
  std::string folder;           // its folder
  PartLook picture;
  std::optional<PartLook> sound;  // a sound part was started
  bool parted = false;            // a microphone was asked for: the picture has a part of its own
  bool folder_there = true;
  std::optional<std::uintmax_t> free_bytes;  // free space of the folder
  double stall = 6;                // seconds without a sign of work that are a stand-still
  double quit_wait = 2.5;          // seconds the picture part is given to finish after the stop
  double late_sound = 3.0;         // seconds the sound part is given to reach the stop in its file
  std::optional<EndCause> ended;   // the recording ended by itself, and why
  std::optional<Instant> stop_at;  // the stop, or the recording's own end
  double stop_clock = 0;           // the same instant on the parts' clock (seconds)
  bool discard = false;            // the recording is thrown away: nothing is kept or joined
  bool pictures_counted = false;   // ffmpeg said it made pictures
  // The picture's stand-stills seen while it ran (seconds of the recording: since `zero`).
  std::vector<std::pair<double, double>> stills;
  // At the end, once looked at: what the output holds (without sound), or the join's outcome.
  Content content = Content::kNotLooked;
  std::uint64_t output_frames = 0;  // with kPictures: the pictures the output holds
  double output_seconds = 0;        // and the seconds they span
  std::optional<std::expected<platform::JoinedRecording, platform::JoinFailure>> joined;
};

enum class Fate : std::uint8_t { kKeep, kRemove };

struct Plan {
  // kRunning: the recording ends now, by itself; what to tell the user now; and what the parts'
  // `told` becomes.
  std::optional<EndCause> end;
  std::vector<std::string> notices;
  bool picture_told = false;
  bool sound_told = false;
  // kStopping: what to send each part now, and when to look again at the latest (sooner when
  // something changes). `ended`: nothing more to wait for.
  bool interrupt_picture = false;
  bool interrupt_sound = false;
  bool kill_picture = false;
  bool kill_sound = false;
  std::optional<Instant> look_again;
  bool ended = false;
  // kEnded, before the outcome is known: cut the cut-off fragment of a killed part's file, then
  // join the parts (`join`) or look at the output (`look_at_output`) and ask again.
  bool cut_picture = false;
  bool cut_sound = false;
  bool join = false;
  bool look_at_output = false;
  // kEnded, with the outcome: the fate of each file; `mark`: parts stay apart and the recording's
  // mark stays, so that the next start joins them; the recording failed (not a finished one); a
  // process still writes it; and what to tell the user.
  Fate output = Fate::kKeep;
  Fate picture_part = Fate::kKeep;
  Fate sound_part = Fate::kKeep;
  bool mark = false;
  bool failed = false;
  bool still_writing = false;
  // The joined file is in place, but its folder could not be flushed to the disk: the mark stays
  // (the parts go all the same) until a later start has flushed it.
  bool mark_unflushed = false;
  std::optional<std::string> words;
  friend bool operator==(const Plan&, const Plan&) = default;
};

Plan plan_recording(const Look& look);

// "0:07", "12:30", "1:02:03": a moment of the recording as a player shows it.
std::string moment(double seconds);
// The words for a recording's own end, as its watcher tells them.
std::string end_words(EndCause cause, const Look& look);

}  // namespace brimlow::record
