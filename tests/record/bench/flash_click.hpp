#pragma once
// The benchmarks' measure of sound against picture: the screen flashes white as a loud click
// starts in the sound, and each flash is paired with the click nearest to it.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_servers.hpp"

namespace brimlow {

// Onsets of the clicks in the file's first sound track, in seconds on the pictures' clock: a loud
// sample after at least half a second without one.
inline std::vector<double> sound_onsets(const std::filesystem::path& file) {
  const std::string pcm =
      test::program_output({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac",
                            "1", "-ar", "48000", "-f", "s16le", "-"})
          .value_or("");
  // The decoded samples count from the sound track's first packet, which need not be at 0: its
  // presentation time places them on the same clock as the pictures' packet times.
  const std::string first =
      test::program_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-read_intervals",
                            "%+#1", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                            file.string()})
          .value_or("");
  const double start = first.empty() ? 0 : std::strtod(first.c_str(), nullptr);
  std::vector<double> onsets;
  std::size_t quiet = 24000;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                                  (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    if (std::abs(sample) > 8000) {
      if (quiet >= 24000) onsets.push_back(start + static_cast<double>(i / 2) / 48000.0);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return onsets;
}

// Sound minus picture in ms for each flash with a click within 0.6 s, in the flashes' order.
inline std::vector<double> click_offsets(const std::vector<double>& flashes,
                                         const std::vector<double>& clicks) {
  std::vector<double> offsets;
  for (double flash : flashes) {
    double best = 1e9;
    for (double click : clicks) {
      if (std::abs(click - flash) < std::abs(best)) best = click - flash;
    }
    if (std::abs(best) < 0.6) offsets.push_back(best * 1000);
  }
  return offsets;
}

}  // namespace brimlow
