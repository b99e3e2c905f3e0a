/*
 * Builds the tray's recording texts and its icon from plain values. Elapsed milliseconds are shown
 * as clock time. The microphone label comes from the device name or from the first clause of the
 * issue. The red disc's alpha comes from supersampling each pixel. wall_clock_ms and elapsed_since
 * clamp at zero, so a clock that reads earlier never wraps an unsigned value.
 */
#include "record/tray_look.hpp"

#include <fmt/format.h>

#include <chrono>

#include "util/text.hpp"

namespace brimlow::record {

std::string format_elapsed(std::uint64_t elapsed_ms) {
  const std::uint64_t hours = elapsed_ms / 3'600'000;
  // Gives the minutes within the hour. For 3,723,000 ms: 3723 s % 3600 = 123, and 123 / 60 = 2
  // minutes; the seconds are 3 and the hours 1, giving "1:02:03".
  const std::uint64_t minutes = (elapsed_ms / 1000 % 3600) / 60;
  const std::uint64_t seconds = elapsed_ms / 1000 % 60;
  // Below an hour the hours are zero and are left out, so 59,999 ms gives "00:59".
  if (elapsed_ms < 3'600'000) return fmt::format("{:02}:{:02}", minutes, seconds);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

std::string format_recording_timer(std::uint64_t elapsed_ms) {
  return "Recording " + format_elapsed(elapsed_ms);
}

std::string recording_tooltip(std::uint64_t elapsed_ms) {
  return "Brimlow \u2013 recording " + format_elapsed(elapsed_ms);
}

std::string microphone_item_text(const std::optional<std::string>& audio,
                                 const std::optional<std::string>& issue) {
  if (audio) return "Microphone: " + *audio;
  if (!issue) return "Microphone off";
  const std::string_view text = *issue;
  // Keeps the text before the first ';', trimmed. For "device busy; code 5" the result is "No
  // sound: device busy". Without a ';', find gives npos and substr keeps the whole issue.
  return "No sound: " + std::string(util::trim(text.substr(0, text.find(';'))));
}

std::vector<std::uint8_t> red_dot_rgba() {
  // The centre is 18 and the radius squared is 81, so the disc has radius 9 and is centred in the
  // 36-pixel square.
  constexpr double kCentre = 18;
  constexpr double kRadiusSquared = 81;
  // Four offsets per axis put 16 sample points at the centres of a 4 x 4 grid inside each pixel.
  constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};
  std::vector<std::uint8_t> rgba(std::size_t{kRedDotSide} * kRedDotSide * 4);
  for (std::uint32_t row = 0; row < kRedDotSide; ++row) {
    for (std::uint32_t column = 0; column < kRedDotSide; ++column) {
      unsigned inside = 0;
      for (double a : kOffsets) {
        for (double b : kOffsets) {
          const double dx = column + a - kCentre;
          const double dy = row + b - kCentre;
          if (dx * dx + dy * dy <= kRadiusSquared) ++inside;
        }
      }
      std::uint8_t* pixel = &rgba[(std::size_t{row} * kRedDotSide + column) * 4];
      pixel[0] = 0xFF;
      pixel[1] = 0x3B;
      pixel[2] = 0x30;
      // Only the alpha varies: it is the share of the 16 samples inside the disc. 16 inside gives
      // 255 and 8 gives 127, since 8 * 255 / 16 = 127.5 truncates.
      pixel[3] = static_cast<std::uint8_t>(inside * 255 / 16);
    }
  }
  return rgba;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A count before the epoch is negative and becomes 0 rather than a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t elapsed_since(std::uint64_t started_ms, std::uint64_t now_ms) {
  // Comparing first avoids unsigned wrap-around when now is earlier than the start.
  return now_ms > started_ms ? now_ms - started_ms : 0;
}

}  // namespace brimlow::record
