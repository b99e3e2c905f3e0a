#pragma once
// Grabbing the screen: the X server's pixels of a rectangle of the root window.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/geometry.hpp"

namespace brimlow::platform {

// One grab in the server's own layout (blue, green, red, padding; opaque whatever the padding
// says), kept alive by `bgrx_owner` for as long as a window shows it. RGBA copies are the
// readers' own (bgrx_to_rgba).
struct ScreenGrab {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<const void> bgrx_owner;
  const std::uint8_t* bgrx = nullptr;
  std::size_t bgrx_stride = 0;  // bytes per row
};

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Grabs a rectangle in physical root-window pixels. Any thread.
  virtual std::expected<ScreenGrab, std::string> grab(std::int32_t x, std::int32_t y,
                                                      std::uint32_t width,
                                                      std::uint32_t height) = 0;
  // Makes the first grabs of this rectangle as fast as later ones (the buffers are made and
  // touched now rather than on the hot path). Optional; any thread.
  virtual std::expected<void, std::string> prepare(std::int32_t /*x*/, std::int32_t /*y*/,
                                                   std::uint32_t /*width*/,
                                                   std::uint32_t /*height*/) {
    return {};
  }
  // Lets go of what is kept for rectangles not listed (a monitor layout that is gone); grabs
  // still held stay intact. Any thread.
  virtual void keep_only(const std::vector<util::PhysicalRect>& /*rects*/) {}
};

// Grabs over xcb from a connection of its own to `display_name` (none: $DISPLAY). With MIT-SHM
// the server writes into shared segments kept per rectangle (`prepare` makes one, further ones
// come when a grab finds the others held), and a segment is never written while a grab of it is
// still held (`bgrx_owner`), so an image on screen stays intact while the next grab is taken.
// Without MIT-SHM (a remote server) grabs go through plain GetImage. Needs a 24- or 32-bit
// true-colour screen.
std::expected<std::unique_ptr<ScreenGrabber>, std::string> make_xcb_screen_grabber(
    std::optional<std::string> display_name = std::nullopt);

// Pixel layouts. Rows of `width` pixels; strides in bytes. Alpha of the RGBA result is 255.
void bgrx_to_rgba(const std::uint8_t* bgrx, std::size_t bgrx_stride, std::uint8_t* rgba,
                  std::size_t rgba_stride, std::uint32_t width, std::uint32_t height);
void rgba_to_bgrx(const std::uint8_t* rgba, std::size_t rgba_stride, std::uint8_t* bgrx,
                  std::size_t bgrx_stride, std::uint32_t width, std::uint32_t height);

}  // namespace brimlow::platform
