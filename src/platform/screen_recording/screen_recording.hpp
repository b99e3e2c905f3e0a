#pragma once
// Grabbing one rectangle of the screen over and over for a recording, with the pointer drawn in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/monitors/monitors.hpp"

namespace brimlow::platform {

// One grab: BGRX pixels (blue, green, red, padding), rows top to bottom. Valid until the next
// grab of the same grabber.
struct RecordingFrame {
  const std::uint8_t* bgrx = nullptr;
  std::size_t stride = 0;  // bytes per row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One thread at a time.
class RecordingGrabber {
 public:
  virtual ~RecordingGrabber() = default;
  virtual std::expected<RecordingFrame, std::string> grab() = 0;
};

// Ok when the X display can be recorded: it opens, and the server shares memory with us
// (MIT-SHM). The error says why not.
std::expected<void, std::string> check_recording_display(
    const std::optional<std::string>& display_name);

// A grabber of `rect` (physical root-window pixels, inside the screen) on a connection of its
// own, through MIT-SHM; the pointer is drawn in when the server has XFixes. The shared memory is
// made and touched here, so the first grab is as fast as the others.
std::expected<std::unique_ptr<RecordingGrabber>, std::string> make_recording_grabber(
    const std::optional<std::string>& display_name, const util::PhysicalRect& rect);

}  // namespace brimlow::platform
