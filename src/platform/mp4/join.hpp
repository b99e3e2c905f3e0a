#pragma once
// Joins a recording made as two files, its picture and its sound, into one MP4 by copying their
// packets (nothing is encoded again).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlow::platform {

// Why a join did not write its output. The caller decides from the kind what to keep: the parts
// stay whenever a later join may still succeed.
enum class JoinFailure : std::uint8_t {
  kNoPicture,   // the picture file holds no picture that plays: there is nothing to keep
  kNoSpace,     // the disk or the user's quota is full: a later join, once there is room, may fit
  kUnreadable,  // a part cannot be read now (out of files or memory, no access, a read error)
  kOther,       // the output cannot be written for another reason
};

struct JoinError {
  JoinFailure kind = JoinFailure::kOther;
  std::string text;  // "{cause}: {path}", for the debug log
};

struct JoinedRecording {
  std::uint64_t frames = 0;  // pictures in the joined file
  double seconds = 0;        // from the first picture to the end of the last
  double picture_start = 0;  // the first picture's stamp in the parts, seconds
  bool sound = false;        // the joined file has a sound track
  double sound_from = 0;     // the sound's span, seconds after the first picture
  double sound_to = 0;
  std::optional<std::string> sound_problem;  // why the sound file was left out
  // Spans of the joined file (seconds from its first picture) where the sound file holds no
  // sound, by its own stamps: before its first packet, its gaps (filled with silence, so that
  // what follows keeps its place) and after its last. Empty without a sound track.
  std::vector<std::pair<double, double>> silences;
  // The file is in place, but may not survive a power loss, and why: its folder could not be
  // flushed to the disk after the rename.
  std::optional<std::string> not_durable;
};

// Writes `output` from the pictures of `picture` and, when given and readable, the sound of
// `sound`. Both files' stamps count from one instant: the sound keeps its place against the
// pictures, and what it holds from before the first picture is left out. The joined file starts
// at its first picture. Sound stamped after `sound_until` (seconds on the parts' clock), when
// given, is left out: it is from after the recording's end.
// The joined file keeps in its metadata where its first picture is on the parts' clock, and
// `sound_until`: given as `picture`, it places the sound by that clock as the parts did, and its
// `sound_until` holds unless another is given. So the sound left out of one join (not yet
// readable) can be joined to its file later. A sound file that holds no sound
// (missing, empty, not a sound file) is left out (`sound_problem`); gaps in its stamps are filled
// with silence as its timeline asks. A picture file without pictures, a part that cannot be read
// now, or an output that cannot be written is an error ("{cause}: {path}").
// The joined file is written beside `output` (a hidden name of its own) and flushed to the disk,
// then renamed over it, and the folder is flushed: on success it is durable, unless only the
// folder's flush failed (`not_durable`). On an error both parts and `output` are left as they
// were and no partial file is left behind.
std::expected<JoinedRecording, JoinError> join_recording(
    const std::filesystem::path& picture, const std::optional<std::filesystem::path>& sound,
    const std::filesystem::path& output, std::optional<double> sound_until = std::nullopt);

// Removes what joins into `output` that were cut short left beside it. Only while no join into
// `output` runs.
void remove_join_leftovers(const std::filesystem::path& output);

}  // namespace brimlow::platform
