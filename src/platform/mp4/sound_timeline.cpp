#include "platform/mp4/sound_timeline.hpp"

#include <algorithm>

namespace brimlow::platform {

SoundTimeline::Placement SoundTimeline::place(std::int64_t dts, std::int64_t duration) {
  Placement placed;
  // Sound from before the first picture, or stamped after the end, is not part of the recording.
  if (dts < settings_.origin) return placed;
  if (settings_.until && dts > *settings_.until) return placed;
  placed.keep = true;
  placed.dts = std::max(dts - settings_.origin, next_);
  if (!first_) first_ = placed.dts;
  next_ = placed.dts + std::max<std::int64_t>(duration, 0);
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
