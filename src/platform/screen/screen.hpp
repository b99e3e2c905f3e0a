#pragma once
// Grabbing the screen: the X server's pixels of a rectangle of the root window.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace brimlow::platform {

// One grab. `bgrx` is the server's own layout (blue, green, red, padding), kept alive by
// `bgrx_owner` for as long as a window shows it; `rgba` is the same image with alpha 255.
struct ScreenGrab {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const void> bgrx_owner;
  const std::uint8_t* bgrx = nullptr;
  std::size_t bgrx_stride = 0;  // bytes per row
  std::shared_ptr<const std::vector<std::uint8_t>> rgba;
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Grabs a rectangle in physical root-window pixels. Any thread.
  virtual std::expected<ScreenGrab, std::string> grab(std::int32_t x, std::int32_t y,
                                                      std::uint32_t width,
                                                      std::uint32_t height) = 0;
};

}  // namespace brimlow::platform
