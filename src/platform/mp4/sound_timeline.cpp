#include "platform/mp4/sound_timeline.hpp"

#include <algorithm>
#include <cmath>

namespace brimlow::platform {

SoundTimeline::SoundTimeline(Settings settings)
    : settings_(settings),
      jitter_(std::llround(kJitterSeconds * static_cast<double>(settings.rate))),
      look_ahead_(std::llround(kLookAheadSeconds * static_cast<double>(settings.rate))) {
  if (settings_.frame <= 0) settings_.frame = 1'024;
}

void SoundTimeline::look_ahead(std::int64_t dts) { ahead_.push_back(dts); }

std::int64_t SoundTimeline::latest_start(std::int64_t dts) {
  if (ahead_.empty()) return dts;
  if (ahead_.front() != dts) {
    // Not the packets given ahead: their stamps say nothing of this one.
    ahead_.clear();
    return dts;
  }
  ahead_.pop_front();
  // A stamp is never early, and the packets after this one hold a frame each: it began no
  // later than any of theirs, less the frames in between.
  std::int64_t latest = dts;
  std::int64_t frames = 0;
  for (const std::int64_t later : ahead_) {
    ++frames;
    if (later - dts > look_ahead_) break;
    latest = std::min(latest, later - frames * settings_.frame);
  }
  return latest;
}

SoundTimeline::Placement SoundTimeline::place(std::int64_t stamp, std::int64_t /*duration*/) {
  const std::int64_t frame = settings_.frame;
  const std::int64_t dts = latest_start(stamp);
  std::int64_t at = dts;
  bool surplus = false;
  if (last_stamp_) {
    // A block's packets step by exactly one frame (give or take the rounding of a tick); a
    // block ends where they stop doing so. The longest so far is the source's.
    const std::int64_t raw_step = stamp - last_raw_;
    if (raw_step >= frame - 1 && raw_step <= frame + 1) {
      run_ += frame;
    } else {
      block_ = std::max(block_, run_);
      run_ = frame;
    }
    // Silence in whole frames: `gap` ticks of it, rounded.
    auto after = [&](std::int64_t gap) { return end_ + (gap + frame / 2) / frame * frame; };
    // Beyond the packet before it, and beyond where the sound placed so far ends.
    const std::int64_t step_hole = dts - *last_stamp_ - frame;
    const std::int64_t hole = dts - end_;
    if (step_hole > jitter_ + block_ / 4 && hole > 0) {
      // A gap between two stamps: as much silence. A source that sends blocks is stamped later
      // each block by what the server holds back, part of a block (50 ms of 2 s blocks, 150 ms
      // when the source opens): not a gap. What the sound placed so far lags its own stamps by
      // stays: the server still holds it.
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
  last_raw_ = stamp;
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
