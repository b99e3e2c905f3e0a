#pragma once
// Puts the microphone's sound on the recording's timeline by the time each read was captured,
// so that sound stays in step with the picture whatever the source does: deliver in bursts,
// late, early, with holes, or on a clock a little fast or slow.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace brimlow::builtin_recorder {

// 48 kHz stereo 16-bit PCM: 4 bytes a frame.
inline constexpr std::int64_t kSoundRate = 48'000;
inline constexpr std::size_t kSoundFrameBytes = 4;

class SoundPlacer {
 public:
  using Nanoseconds = std::chrono::nanoseconds;

  // Sound captured before `origin` (the grab of the first picture) is not part of the track.
  explicit SoundPlacer(Nanoseconds origin) : origin_(origin) {}

  // A read of whole frames whose newest frame was captured at `end` on the clock of the
  // pictures. Sound that starts more than kHardLimit after the track's end is preceded by
  // silence; sound that overlaps the track by more than that loses the overlap; smaller offsets
  // are worked off a few frames at a time, which follows a source clock that runs fast or slow.
  void add(std::span<const std::uint8_t> pcm, Nanoseconds end);

  // The placed sound up to `until` (the end of the newest picture); later sound waits for the
  // picture to catch up.
  std::vector<std::uint8_t> take_until(Nanoseconds until);

  // The rest of the track for a recording whose pictures end at `end`: sound beyond it is cut,
  // and a track that falls short is filled with silence.
  std::vector<std::uint8_t> finish(Nanoseconds end);

  // Capture time minus track position of the newest read's first frame (positive: the track
  // was behind), before any correction.
  Nanoseconds last_offset() const { return last_offset_; }
  std::uint64_t silence_frames() const { return silence_frames_; }
  std::uint64_t dropped_frames() const { return dropped_frames_; }

  // Offsets beyond this are put right at once (silence or a cut); below it the track slides.
  static constexpr Nanoseconds kHardLimit = std::chrono::milliseconds(40);
  // Offsets within this are left alone: the capture times themselves jitter by a few ms.
  static constexpr Nanoseconds kDeadBand = std::chrono::milliseconds(8);
  // Sliding inserts or drops at most one frame in this many: 1 %, twice a 0.5 % clock error.
  static constexpr std::size_t kSlideEvery = 100;

 private:
  Nanoseconds track_end() const;
  void append_silence(std::uint64_t frames);
  void append_slid(std::span<const std::uint8_t> pcm, std::int64_t change);

  Nanoseconds origin_;
  std::uint64_t track_frames_ = 0;  // placed so far, taken or not
  std::uint64_t taken_frames_ = 0;
  std::vector<std::uint8_t> pending_;  // placed and not yet taken
  Nanoseconds last_offset_{0};
  std::uint64_t silence_frames_ = 0;
  std::uint64_t dropped_frames_ = 0;
};

}  // namespace brimlow::builtin_recorder
