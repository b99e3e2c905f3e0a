#pragma once
// Where each packet of a microphone's sound goes in a joined recording, from the stamps the sound
// file holds: the microphone's own account of when it sent what.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace brimlow::platform {

class SoundTimeline {
 public:
  struct Settings {
    std::int64_t rate = 48'000;   // ticks a second of the sound's stamps (its sample rate)
    std::int64_t frame = 1'024;   // ticks of one packet of silence
    std::int64_t origin = 0;      // the first picture, in the sound's ticks: the joined file's zero
    std::optional<std::int64_t> until;  // the stop's instant, in the sound's ticks
  };
  struct Placement {
    bool keep = false;               // false: the packet is not part of the recording
    std::int64_t dts = 0;            // where it goes, ticks from the joined file's zero
    std::int64_t silent_frames = 0;  // packets of silence to write right before it
  };

  explicit SoundTimeline(Settings settings) : settings_(settings) {}
  // Packets in the order the sound file holds them; `dts` as stamped there, `duration` in ticks.
  Placement place(std::int64_t dts, std::int64_t duration);
  // Spans of the joined file, in seconds, where it holds no sound the microphone sent: before
  // the first kept packet, each gap filled with silence, and from the last one to `end` (ticks
  // from the joined file's zero: the pictures' end).
  std::vector<std::pair<double, double>> silences(std::int64_t end) const;

 private:
  Settings settings_;
  std::optional<std::int64_t> first_;  // the first kept packet's start
  std::int64_t next_ = 0;              // where the sound placed so far ends
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps_;
};

}  // namespace brimlow::platform
