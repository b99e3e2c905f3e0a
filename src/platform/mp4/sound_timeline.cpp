#include "platform/mp4/sound_timeline.hpp"

#include <algorithm>
#include <cmath>

namespace brimlow::platform {

SoundTimeline::SoundTimeline(Settings settings)
    : settings_(settings),
      jitter_(std::llround(kJitterSeconds * static_cast<double>(settings.rate))) {
  if (settings_.frame <= 0) settings_.frame = 1'024;
}

SoundTimeline::Placement SoundTimeline::place(std::int64_t dts, std::int64_t /*duration*/) {
  const std::int64_t frame = settings_.frame;
  std::int64_t at = dts;
  bool surplus = false;
  if (last_stamp_) {
    // A block's packets step by exactly one frame (give or take the rounding of a tick); the
    // block before this packet ended where they stop doing so.
    const std::int64_t step = dts - *last_stamp_;
    if (step >= frame - 1 && step <= frame + 1) {
      run_ += frame;
    } else {
      block_ = run_;
      run_ = frame;
    }
    // Silence in whole frames: `gap` ticks of it, rounded.
    auto after = [&](std::int64_t gap) { return end_ + (gap + frame / 2) / frame * frame; };
    // Beyond the packet before it, and beyond where the sound placed so far ends.
    const std::int64_t step_hole = step - frame;
    const std::int64_t hole = dts - end_;
    if (step_hole > jitter_ && hole > 0) {
      // A gap between two stamps: as much silence. What the sound placed so far lags its own
      // stamps by (a block source's sound held back by the server) stays: it is still held.
      at = after(std::min(step_hole, hole));
    } else if (hole > jitter_ + block_) {
      // Lagging its stamps by more than a block: no server holds that much back. Back to the
      // packet's own stamp, with silence over the difference.
      at = after(hole);
    } else if (hole < -jitter_) {
      // Stamped well before where the sound already reaches: more sound than time went by (a
      // clock stepped back). Dropped, so that the sound keeps to the pictures.
      surplus = true;
    } else {
      at = end_;
    }
  } else {
    run_ = frame;
  }
  last_stamp_ = dts;
  Placement placed;
  if (surplus) return placed;
  end_ = at + frame;
  // Sound from before the first picture, or from after the stop, is not part of the recording.
  if (at < settings_.origin) return placed;
  if (settings_.until && at > *settings_.until) return placed;
  placed.keep = true;
  placed.dts = at - settings_.origin;
  if (first_) {
    placed.silent_frames = (placed.dts - kept_end_) / frame;
    if (placed.dts > kept_end_) gaps_.emplace_back(kept_end_, placed.dts);
  } else {
    first_ = placed.dts;
  }
  kept_end_ = placed.dts + frame;
  return placed;
}

std::vector<std::pair<double, double>> SoundTimeline::silences(std::int64_t end) const {
  std::vector<std::pair<double, double>> spans;
  if (!first_) return spans;
  // Less than a frame is the rounding of whole frames, not silence.
  auto add = [&](std::int64_t from, std::int64_t to) {
    if (to - from < settings_.frame) return;
    const double rate = static_cast<double>(settings_.rate);
    spans.emplace_back(static_cast<double>(from) / rate, static_cast<double>(to) / rate);
  };
  add(0, *first_);
  for (const auto& [from, to] : gaps_) add(from, to);
  add(kept_end_, end);
  return spans;
}

}  // namespace brimlow::platform
