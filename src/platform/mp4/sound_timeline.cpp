#include "platform/mp4/sound_timeline.hpp"

#include <algorithm>

namespace brimlow::platform {

SoundTimeline::Placement SoundTimeline::place(std::int64_t dts, std::int64_t duration) {
  Placement placed;
  // Sound from before the first picture, or stamped after the end, is not part of the recording.
  if (dts < settings_.origin) return placed;
  if (settings_.until && dts > *settings_.until) return placed;
  placed.keep = true;
  const std::int64_t at = dts - settings_.origin;
  // A gap of whole packets after sound already placed is filled with silence: what follows keeps
  // its place.
  if (first_ && settings_.frame > 0 && at - next_ >= settings_.frame) {
    placed.silent_frames = (at - next_) / settings_.frame;
    gaps_.emplace_back(next_, at);
  }
  placed.dts = std::max(at, next_);
  if (!first_) first_ = placed.dts;
  // A packet without a length (the encoder's first) plays as long as any other.
  next_ = placed.dts + (duration > 0 ? duration : settings_.frame);
  return placed;
}

std::vector<std::pair<double, double>> SoundTimeline::silences(std::int64_t end) const {
  std::vector<std::pair<double, double>> spans;
  const double rate = static_cast<double>(settings_.rate);
  if (!first_) return spans;
  if (*first_ > 0) spans.emplace_back(0.0, static_cast<double>(*first_) / rate);
  for (const auto& [from, to] : gaps_) {
    spans.emplace_back(static_cast<double>(from) / rate, static_cast<double>(to) / rate);
  }
  if (end > next_) spans.emplace_back(static_cast<double>(next_) / rate, static_cast<double>(end) / rate);
  return spans;
}

}  // namespace brimlow::platform
