#include "builtin_recorder/sound_placement.hpp"

#include <algorithm>
#include <cstdlib>

namespace brimlow::builtin_recorder {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// Frames in `ns`, to the nearest; none for a negative time. Exact for recordings of many hours.
std::uint64_t frames_in(std::chrono::nanoseconds ns) {
  if (ns.count() <= 0) return 0;
  return static_cast<std::uint64_t>((ns.count() * kSoundRate + kSecondNs / 2) / kSecondNs);
}

std::chrono::nanoseconds duration_of(std::uint64_t frames) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * kSecondNs / kSoundRate);
}

}  // namespace

SoundPlacer::Nanoseconds SoundPlacer::track_end() const {
  return origin_ + duration_of(track_frames_);
}

void SoundPlacer::append_silence(std::uint64_t frames) {
  pending_.resize(pending_.size() + frames * kSoundFrameBytes, 0);
  track_frames_ += frames;
  silence_frames_ += frames;
}

// Appends `pcm` with |change| frames repeated (change > 0) or left out (change < 0), spread
// evenly over the read so that no one place is stretched audibly.
void SoundPlacer::append_slid(std::span<const std::uint8_t> pcm, std::int64_t change) {
  const std::size_t frames = pcm.size() / kSoundFrameBytes;
  const auto count = std::min<std::size_t>(frames, static_cast<std::size_t>(std::llabs(change)));
  const std::size_t step = frames / (count + 1);
  pending_.reserve(pending_.size() + pcm.size() + count * kSoundFrameBytes);
  std::size_t from = 0;  // frames copied so far
  for (std::size_t mark = 1; mark <= count; ++mark) {
    const std::size_t at = mark * step;
    // Up to and with the marked frame, which is then repeated or left out.
    const std::size_t upto = change > 0 ? at + 1 : at;
    pending_.insert(pending_.end(),
                    pcm.begin() + static_cast<std::ptrdiff_t>(from * kSoundFrameBytes),
                    pcm.begin() + static_cast<std::ptrdiff_t>(upto * kSoundFrameBytes));
    if (change > 0) {
      pending_.insert(pending_.end(),
                      pcm.begin() + static_cast<std::ptrdiff_t>(at * kSoundFrameBytes),
                      pcm.begin() + static_cast<std::ptrdiff_t>((at + 1) * kSoundFrameBytes));
    }
    from = at + 1;
  }
  pending_.insert(pending_.end(),
                  pcm.begin() + static_cast<std::ptrdiff_t>(from * kSoundFrameBytes), pcm.end());
  if (change > 0) {
    track_frames_ += frames + count;
  } else {
    track_frames_ += frames - count;
    dropped_frames_ += count;
  }
}

void SoundPlacer::add(std::span<const std::uint8_t> pcm, Nanoseconds end) {
  const std::size_t frames = pcm.size() / kSoundFrameBytes;
  if (frames == 0) return;
  pcm = pcm.first(frames * kSoundFrameBytes);
  const Nanoseconds start = end - duration_of(frames);
  const Nanoseconds offset = start - track_end();
  last_offset_ = offset;

  // The first read starts the track exactly at the first picture; later ones are put right at
  // once only when far off.
  const bool first = track_frames_ == 0 && pending_.empty();
  if (first || offset > kHardLimit || offset < -kHardLimit) {
    if (offset.count() > 0) {
      append_silence(frames_in(offset));
      append_slid(pcm, 0);
    } else {
      const std::size_t drop = std::min<std::uint64_t>(frames, frames_in(-offset));
      dropped_frames_ += drop;
      append_slid(pcm.subspan(drop * kSoundFrameBytes), 0);
    }
    return;
  }
  if (offset <= kDeadBand && offset >= -kDeadBand) {
    append_slid(pcm, 0);
    return;
  }
  const std::uint64_t wanted = frames_in(offset.count() > 0 ? offset : -offset);
  const std::uint64_t most = std::max<std::size_t>(1, frames / kSlideEvery);
  const auto change = static_cast<std::int64_t>(std::min(wanted, most));
  append_slid(pcm, offset.count() > 0 ? change : -change);
}

std::vector<std::uint8_t> SoundPlacer::take_until(Nanoseconds until) {
  const std::uint64_t upto = std::min(frames_in(until - origin_), track_frames_);
  if (upto <= taken_frames_) return {};
  const std::size_t bytes = static_cast<std::size_t>(upto - taken_frames_) * kSoundFrameBytes;
  std::vector<std::uint8_t> taken(pending_.begin(),
                                  pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
  taken_frames_ = upto;
  return taken;
}

std::vector<std::uint8_t> SoundPlacer::finish(Nanoseconds end) {
  const std::uint64_t wanted = frames_in(end - origin_);
  if (track_frames_ < wanted) append_silence(wanted - track_frames_);
  std::vector<std::uint8_t> rest = take_until(end);
  pending_.clear();
  return rest;
}

}  // namespace brimlow::builtin_recorder
