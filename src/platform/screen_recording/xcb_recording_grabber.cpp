// Recording grabs over xcb: MIT-SHM lets the server write each frame straight into our memory,
// XFixes hands out the pointer's image, which the server leaves out of every grab.

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/screen_recording/screen_recording.hpp"
#include "platform/xcb_display.hpp"
#include "platform/xcb_reply.hpp"
#include "platform/xcb_shm.hpp"

namespace brimlow::platform {

namespace {

// The destructor disconnects only when c is set, so make_recording_grabber can move the connection
// out with std::exchange and leave the local Display with nothing to close.
struct Display {
  xcb_connection_t* c = nullptr;
  const xcb_screen_t* screen = nullptr;
  ~Display() {
    if (c) xcb_disconnect(c);
  }
};

// display is filled before the checks, so on any failure below the caller's Display destructor
// still closes the connection. Only depth 24 or 32, with 32 bits per pixel and LSB-first byte
// order, passes.
std::expected<void, std::string> open_display(const std::optional<std::string>& display_name,
                                              Display& display) {
  auto opened = open_xcb_display(display_name);
  if (!opened) return std::unexpected(opened.error());
  display.c = opened->connection;
  display.screen = opened->screen;
  const xcb_setup_t* setup = opened->setup;
  const std::string& shown = opened->shown;
  // Frames are taken as 32-bit little-endian words with red in bits 16-23.
  std::uint8_t bits_per_pixel = 0;
  // The last pixmap format whose depth matches the root depth wins; when none matches,
  // bits_per_pixel stays 0 and the check below rejects the display.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == display.screen->root_depth) bits_per_pixel = f.data->bits_per_pixel;
  }
  if ((display.screen->root_depth != 24 && display.screen->root_depth != 32) ||
      bits_per_pixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return std::unexpected(
        fmt::format("the X display \"{}\" has a pixel format that cannot be recorded", shown));
  }
  // MIT-SHM must be listed and also answer a version query; a null reply counts as absent.
  // Recording has no plain GetImage path, so without it the display is refused.
  const auto* ext = xcb_get_extension_data(display.c, &xcb_shm_id);
  if (!ext || !ext->present ||
      !take_reply(
          xcb_shm_query_version_reply(display.c, xcb_shm_query_version(display.c), nullptr))) {
    return std::unexpected(
        fmt::format("the X display \"{}\" does not share memory (MIT-SHM)", shown));
  }
  return {};
}

// A shared-memory segment attached on both sides (see xcb_shm.hpp), its pages touched at once
// rather than during the first frames.
struct Segment {
  xcb_connection_t* c = nullptr;
  xcb_shm_seg_t id = 0;
  std::uint8_t* data = nullptr;
  // Set only after a successful attach, so a Segment whose make failed or never ran detaches
  // nothing.
  bool attached = false;
  ~Segment() {
    if (attached) detach_shared_memory(c, {id, data});
  }
  std::expected<void, std::string> make(xcb_connection_t* connection, std::size_t bytes) {
    c = connection;
    // TouchPages::kYes pays the page faults here rather than during the first recorded frames.
    auto made = attach_shared_memory(c, bytes, TouchPages::kYes);
    if (!made) return std::unexpected(made.error());
    id = made->seg;
    data = made->data;
    attached = true;
    return {};
  }
};

// Source-over of a premultiplied ARGB pointer image onto BGRX pixels.
void draw_pointer(const xcb_xfixes_get_cursor_image_reply_t& cursor, const util::PhysicalRect& rect,
                  std::uint8_t* bgrx, std::size_t stride) {
  // width*height 32-bit ARGB words, row by row.
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&cursor);
  // left and top place the image's top-left corner in rect coordinates: pointer position minus
  // hotspot minus rect origin. Pointer at (500, 300), hotspot (4, 4), rect at (480, 280) gives
  // left = top = 16; int64 keeps negative results exact.
  const std::int64_t left = std::int64_t{cursor.x} - cursor.xhot - rect.x;
  const std::int64_t top = std::int64_t{cursor.y} - cursor.yhot - rect.y;
  for (std::int64_t row = 0; row < cursor.height; ++row) {
    const std::int64_t y = top + row;
    // Rows and columns outside the rect are skipped, so a pointer partly off the recorded area is
    // clipped, not written out of bounds.
    if (y < 0 || y >= rect.height) continue;
    for (std::int64_t column = 0; column < cursor.width; ++column) {
      const std::int64_t x = left + column;
      if (x < 0 || x >= rect.width) continue;
      const std::uint32_t argb = pixels[row * cursor.width + column];
      const std::uint32_t alpha = argb >> 24;
      // Fully transparent pixels leave the frame unchanged.
      if (alpha == 0) continue;
      std::uint8_t* dst =
          bgrx + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      // With premultiplied source the result is src + dst*(255-alpha)/255, rounded by the +127;
      // min clamps to 255. Alpha 128, src 100, dst 200: 100 + (25400+127)/255 = 100 + 100 = 200.
      const std::uint32_t keep = 255 - alpha;
      // Shifts 0, 8 and 16 give blue, green and red, matching BGRX byte order; the padding byte is
      // left as it was.
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t src = (argb >> (8 * channel)) & 0xff;
        dst[channel] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, src + (dst[channel] * keep + 127) / 255));
      }
    }
  }
}

class XcbRecordingGrabber final : public RecordingGrabber {
 public:
  // Built empty: make_recording_grabber fills the public display_ and segment_ afterwards, and
  // grab needs both set.
  XcbRecordingGrabber(const util::PhysicalRect& rect, bool pointer)
      : rect_(rect), pointer_(pointer) {}

  // Both requests are sent before either reply is awaited, so image and pointer come back in one
  // round trip.
  std::expected<RecordingFrame, std::string> grab() override {
    xcb_connection_t* c = display_.c;
    const auto image_cookie = xcb_shm_get_image(
        c, display_.screen->root, static_cast<std::int16_t>(rect_.x),
        static_cast<std::int16_t>(rect_.y), static_cast<std::uint16_t>(rect_.width),
        static_cast<std::uint16_t>(rect_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.id, 0);
    xcb_xfixes_get_cursor_image_cookie_t cursor_cookie{};
    if (pointer_) cursor_cookie = xcb_xfixes_get_cursor_image(c);
    xcb_generic_error_t* error = nullptr;
    auto image = take_reply(xcb_shm_get_image_reply(c, image_cookie, &error));
    // Stays empty without XFixes or when the cursor query fails, giving a frame without the
    // pointer rather than an error.
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(nullptr, &std::free);
    if (pointer_) cursor = take_reply(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
    if (!image) {
      // 0 is reported when no error reply came.
      const int code = error ? error->error_code : 0;
      std::free(error);
      // A lost connection is checked first, since its null reply carries no error to explain it.
      if (xcb_connection_has_error(c)) {
        return std::unexpected(std::string("the connection to the X display was lost"));
      }
      return std::unexpected(fmt::format("the X server refused the grab (error {})", code));
    }
    // Rows are packed at width*4 bytes, the same size the segment was made with.
    const std::size_t stride = std::size_t{rect_.width} * 4;
    // The pointer is drawn into the shared segment itself, which is why a frame is valid only
    // until the next grab overwrites it.
    if (cursor) draw_pointer(*cursor, rect_, segment_.data, stride);
    return RecordingFrame{segment_.data, stride, rect_.width, rect_.height};
  }

  Display display_;
  Segment segment_;

 private:
  util::PhysicalRect rect_;
  bool pointer_;
};

}  // namespace

// A throwaway connection only to run open_display's checks; the local Display closes it on return.
std::expected<void, std::string> check_recording_display(
    const std::optional<std::string>& display_name) {
  Display display;
  return open_display(display_name, display);
}

std::expected<std::unique_ptr<RecordingGrabber>, std::string> make_recording_grabber(
    const std::optional<std::string>& display_name, const util::PhysicalRect& rect) {
  constexpr std::uint32_t kMaxSide = std::numeric_limits<std::uint16_t>::max();
  // Each side must be nonzero and fit the 16-bit width and height fields of the shm GetImage
  // request.
  if (rect.width == 0 || rect.height == 0 || rect.width > kMaxSide || rect.height > kMaxSide) {
    return std::unexpected(fmt::format("cannot record a {}x{} area", rect.width, rect.height));
  }
  Display display;
  if (auto opened = open_display(display_name, display); !opened)
    return std::unexpected(opened.error());
  // The rect must lie within the root size reported at connection setup; int64 keeps x + width
  // from overflowing.
  if (rect.x < 0 || rect.y < 0 ||
      std::int64_t{rect.x} + rect.width > display.screen->width_in_pixels ||
      std::int64_t{rect.y} + rect.height > display.screen->height_in_pixels) {
    return std::unexpected(fmt::format("the area {}x{}{:+}{:+} is not on the screen", rect.width,
                                       rect.height, rect.x, rect.y));
  }
  bool pointer = false;
  // pointer stays false unless XFixes is present and answers a version query.
  if (const auto* ext = xcb_get_extension_data(display.c, &xcb_xfixes_id); ext && ext->present) {
    // The pointer image needs XFixes 4 to be asked for by version first.
    pointer = take_reply(xcb_xfixes_query_version_reply(
                  display.c, xcb_xfixes_query_version(display.c, 4, 0), nullptr)) != nullptr;
  }
  auto grabber = std::make_unique<XcbRecordingGrabber>(rect, pointer);
  // std::exchange nulls the local Display, so only the grabber's Display disconnects; any later
  // failure destroys the grabber and closes it there.
  grabber->display_.c = std::exchange(display.c, nullptr);
  grabber->display_.screen = display.screen;
  // BGRX at 4 bytes per pixel, e.g. 1920x1080 needs 8294400 bytes.
  if (auto made =
          grabber->segment_.make(grabber->display_.c, std::size_t{rect.width} * rect.height * 4);
      !made) {
    return std::unexpected(made.error());
  }
  return grabber;
}

}  // namespace brimlow::platform
