#pragma once
// Where each packet of a microphone's sound goes in a joined recording, from the stamps the sound
// file holds: the microphone's own account of when it sent what.
//
// The sound part stamps each piece the sound server hands over with the instant it was read
// less its length: when its sound began, or a little later when it waited to be read. So a
// stamp is never early; it is late by jitter (milliseconds), or, for a source that hands its
// sound over in blocks of seconds, by what the server holds back of each block, which grows by
// part of a block with every block and stays below a block. Sound is taken as continuous unless
// two stamps in a row show a gap beyond that: each packet goes right after the one before, a
// gap becomes as much silence, and the sound never lags its stamps by more than a block nor
// runs ahead of them by more than the jitter.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace brimlow::platform {

class SoundTimeline {
 public:
  struct Settings {
    std::int64_t rate = 48'000;  // ticks a second of the sound's stamps (its sample rate)
    std::int64_t frame = 1'024;  // ticks of one packet (each holds one frame of sound)
    std::int64_t origin = 0;     // the first picture, in the sound's ticks: the joined file's zero
    std::optional<std::int64_t> until;  // the stop's instant, in the sound's ticks
  };
  struct Placement {
    bool keep = false;               // false: the packet is not part of the recording
    std::int64_t dts = 0;            // where it goes, ticks from the joined file's zero
    std::int64_t silent_frames = 0;  // packets of silence to write right before it
  };

  // The jitter of reading sound, well above what loaded machines show (up to 57 ms): a packet
  // stamped up to this much after the one before it, or before where the sound placed so far
  // ends, is still continuous sound.
  static constexpr double kJitterSeconds = 0.1;

  // How far ahead the stamps given to `look_ahead` serve.
  static constexpr double kLookAheadSeconds = 10;

  explicit SoundTimeline(Settings settings);
  // Optional: each packet's stamp as soon as the join has read it, before the packet is placed,
  // in the same order. A sound part that stood still (stopped, or starved of time) reads what
  // the server kept for it in a burst, every piece stamped at once; the stamps of the burst's
  // end tell where its start belongs. Without them, the time it stood still is silence and most
  // of the burst is dropped.
  void look_ahead(std::int64_t dts);
  // Packets in the order the sound file holds them, `dts` as stamped there. Each holds one frame:
  // `duration` is not used, since a container gives the packet before a gap the gap's length.
  Placement place(std::int64_t dts, std::int64_t duration = 0);
  // Spans of the joined file, in seconds, where it holds no sound the microphone sent: before
  // the first kept packet, each gap filled with silence, and from the last one to `end` (ticks
  // from the joined file's zero: the pictures' end).
  std::vector<std::pair<double, double>> silences(std::int64_t end) const;

 private:
  // The packet's stamp, or earlier when the stamps given ahead show it began earlier.
  std::int64_t latest_start(std::int64_t dts);

  Settings settings_;
  std::int64_t jitter_;
  std::int64_t look_ahead_;
  std::deque<std::int64_t> ahead_;  // stamps given ahead, from the next packet to place on
  // The chain of all packets, kept or not, in the file's ticks.
  std::optional<std::int64_t> last_stamp_;  // the packet before, or where it began by later ones
  std::int64_t last_raw_ = 0;               // the packet before, as stamped
  std::int64_t end_ = 0;                    // where the sound placed so far ends
  std::int64_t run_ = 0;                    // ticks of the block the last packet belongs to, so far
  std::int64_t block_ = 0;                  // ticks of the longest block before it
  // What went into the joined file, in its ticks.
  std::optional<std::int64_t> first_;
  std::int64_t kept_end_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> gaps_;
};

}  // namespace brimlow::platform
