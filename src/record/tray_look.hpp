#pragma once
// What the tray shows while a recording runs: the timer and microphone texts, the tooltip and
// the red-dot image. The tray itself switches and ticks; these are its texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::record {

// "mm:ss" below an hour, "h:mm:ss" from then on.
std::string format_elapsed(std::uint64_t elapsed_ms);
// "Recording " and the elapsed time.
std::string format_recording_timer(std::uint64_t elapsed_ms);
// "Brimlow – recording " and the elapsed time.
std::string recording_tooltip(std::uint64_t elapsed_ms);
// "Microphone: {name}", "Microphone off", or "No sound: " and the issue up to its first ";".
std::string microphone_item_text(const std::optional<std::string>& audio,
                                 const std::optional<std::string>& issue);

inline constexpr std::uint32_t kRedDotSide = 36;
// The recording icon: a red disc of radius 9 in a 36 x 36 RGBA image, rim anti-aliased by
// 4 x 4 samples per pixel.
std::vector<std::uint8_t> red_dot_rgba();

// Milliseconds on the wall clock since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t wall_clock_ms();
// now - started, 0 when the clock reads earlier than the start.
std::uint64_t elapsed_since(std::uint64_t started_ms, std::uint64_t now_ms);

}  // namespace brimlow::record
