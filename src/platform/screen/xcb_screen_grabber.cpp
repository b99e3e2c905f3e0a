// Screen grabs over xcb. MIT-SHM lets the server write a 4K grab straight into our memory in about
// 2 ms (plain GetImage: 10 ms plus a copy), but the first grab into a fresh segment pays 110-150 ms
// of page faults on both sides, so segments are kept per rectangle and reused. A segment is handed
// out as a lease (`bgrx_owner`): while anyone holds it, no grab writes there, so a window can show
// the server's own pixels without a copy. Nothing else is kept: readers that want RGBA convert
// what they need.

#include <fmt/format.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/screen/screen.hpp"
#include "platform/xcb_display.hpp"
#include "platform/xcb_reply.hpp"
#include "platform/xcb_shm.hpp"
#include "util/geometry.hpp"

namespace brimlow::platform {

namespace {

// Two grabs shown at once and a third being taken is the most a capture needs; more would mean
// leases are being kept by mistake, and each costs a whole image of memory.
constexpr std::size_t kMaxSegmentsPerRect = 4;

using Rect = util::PhysicalRect;

std::size_t rgba_bytes(const Rect& rect) { return std::size_t{rect.width} * rect.height * 4; }
std::string rect_text(const Rect& rect) {
  return fmt::format("{}x{}{:+}{:+}", rect.width, rect.height, rect.x, rect.y);
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  ~Connection() { xcb_disconnect(c); }
};

std::string x_error(const Rect& rect, xcb_generic_error_t* error, const Connection& connection) {
  std::string text;
  if (xcb_connection_has_error(connection.c)) {
    text = "the connection to the X display was lost";
  } else if (error) {
    text = fmt::format("cannot grab the screen at {}: the X server answered with error {}",
                       rect_text(rect), static_cast<int>(error->error_code));
  } else {
    text =
        fmt::format("cannot grab the screen at {}: the X server did not answer", rect_text(rect));
  }
  std::free(error);
  return text;
}

// One shared-memory segment attached on both sides (see xcb_shm.hpp).
class Segment {
 public:
  static std::expected<std::shared_ptr<Segment>, std::string> make(
      std::shared_ptr<Connection> connection, std::size_t bytes) {
    auto attached = attach_shared_memory(connection->c, bytes, TouchPages::kNo);
    if (!attached) return std::unexpected(attached.error());
    return std::shared_ptr<Segment>(
        new Segment(std::move(connection), attached->seg, attached->data, bytes));
  }
  ~Segment() { detach_shared_memory(connection_->c, {seg_, data_}); }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  std::uint8_t* data() const { return data_; }
  xcb_shm_seg_t id() const { return seg_; }

 private:
  Segment(std::shared_ptr<Connection> connection, xcb_shm_seg_t seg, std::uint8_t* data,
          std::size_t size)
      : connection_(std::move(connection)), seg_(seg), data_(data), size_(size) {}

  std::shared_ptr<Connection> connection_;
  xcb_shm_seg_t seg_;
  std::uint8_t* data_;
  std::size_t size_;
};

struct Slot {
  std::shared_ptr<Segment> segment;
  std::weak_ptr<const void> lease;  // expired: free to write
};

struct Pool {
  Rect rect;
  std::vector<Slot> slots;
  std::size_t next = 0;  // where the search for a free slot starts, so slots take turns
};

// Reads one byte of every page, so that this process's first reader of a fresh segment (the
// overlay painting the grab) does not pay for mapping its pages.
void touch_pages(const std::uint8_t* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  std::uint8_t sum = 0;
  for (std::size_t at = 0; at < bytes; at += kPage)
    sum ^= *static_cast<const volatile std::uint8_t*>(data + at);
  static_cast<void>(sum);
}

class XcbScreenGrabber final : public ScreenGrabber {
 public:
  static std::expected<std::unique_ptr<ScreenGrabber>, std::string> make(
      const std::optional<std::string>& display_name);

  std::expected<ScreenGrab, std::string> grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                              std::uint32_t height) override;
  std::expected<void, std::string> prepare(std::int32_t x, std::int32_t y, std::uint32_t width,
                                           std::uint32_t height) override;
  void keep_only(const std::vector<util::PhysicalRect>& rects) override;

 private:
  struct Lease {
    std::shared_ptr<const void> owner;
    Segment* segment;
  };

  explicit XcbScreenGrabber(std::shared_ptr<Connection> connection, bool shm)
      : connection_(std::move(connection)), shm_(shm) {}

  std::expected<Rect, std::string> check(std::int32_t x, std::int32_t y, std::uint32_t width,
                                         std::uint32_t height) const;
  std::expected<void, std::string> check_on_screen(const Rect& rect) const;
  // Nothing when every segment of the rectangle is leased and there are `max_segments` already.
  std::expected<std::optional<Lease>, std::string> lease_segment(const Rect& rect,
                                                                 std::size_t max_segments);
  std::expected<void, std::string> grab_into(const Rect& rect, const Segment& segment);
  std::expected<ScreenGrab, std::string> plain_grab(const Rect& rect);
  static ScreenGrab finish(const Rect& rect, std::shared_ptr<const void> owner,
                           const std::uint8_t* bgrx);

  std::shared_ptr<Connection> connection_;
  const bool shm_;
  std::mutex mutex_;  // guards pools_; never held during a round trip that grabs
  std::vector<Pool> pools_;
};

std::expected<std::unique_ptr<ScreenGrabber>, std::string> XcbScreenGrabber::make(
    const std::optional<std::string>& display_name) {
  auto display = open_xcb_display(display_name);
  if (!display) return std::unexpected(display.error());
  auto connection = std::make_shared<Connection>();
  connection->c = display->connection;
  const xcb_setup_t* setup = display->setup;
  const xcb_screen_t* screen = display->screen;
  const std::string& shown = display->shown;
  connection->root = screen->root;

  // Grabs are taken as 32-bit little-endian words with red in bits 16-23.
  std::uint8_t bits_per_pixel = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bits_per_pixel = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if ((screen->root_depth != 24 && screen->root_depth != 32) || bits_per_pixel != 32 || !visual ||
      visual->red_mask != 0xff0000u || visual->green_mask != 0xff00u ||
      visual->blue_mask != 0xffu || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return std::unexpected(fmt::format(
        "the X display \"{}\" has a pixel format that cannot be grabbed (depth {}, {} bits per "
        "pixel)",
        shown, static_cast<int>(screen->root_depth), static_cast<int>(bits_per_pixel)));
  }

  bool shm = false;
  if (const auto* ext = xcb_get_extension_data(connection->c, &xcb_shm_id); ext && ext->present) {
    shm = take_reply(xcb_shm_query_version_reply(
              connection->c, xcb_shm_query_version(connection->c), nullptr)) != nullptr;
  }
  if (shm) {
    // A server on another machine lists the extension but cannot attach our memory.
    shm = Segment::make(connection, 4096).has_value();
  }
  return std::unique_ptr<ScreenGrabber>(new XcbScreenGrabber(std::move(connection), shm));
}

std::expected<Rect, std::string> XcbScreenGrabber::check(std::int32_t x, std::int32_t y,
                                                         std::uint32_t width,
                                                         std::uint32_t height) const {
  const Rect rect{x, y, width, height};
  constexpr std::int32_t kMin = std::numeric_limits<std::int16_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int16_t>::max();
  if (width == 0 || height == 0 || x < kMin || y < kMin || x > kMax || y > kMax ||
      width > static_cast<std::uint32_t>(kMax) || height > static_cast<std::uint32_t>(kMax)) {
    return std::unexpected(fmt::format(
        "cannot grab the screen at {}: not a rectangle of the screen", rect_text(rect)));
  }
  if (xcb_connection_has_error(connection_->c)) {
    return std::unexpected("the connection to the X display was lost");
  }
  return rect;
}

std::expected<void, std::string> XcbScreenGrabber::check_on_screen(const Rect& rect) const {
  xcb_generic_error_t* error = nullptr;
  auto geometry = take_reply(xcb_get_geometry_reply(
      connection_->c, xcb_get_geometry(connection_->c, connection_->root), &error));
  if (!geometry) return std::unexpected(x_error(rect, error, *connection_));
  if (rect.x < 0 || rect.y < 0 || std::int64_t{rect.x} + rect.width > geometry->width ||
      std::int64_t{rect.y} + rect.height > geometry->height) {
    return std::unexpected(fmt::format("cannot grab the screen at {}: the screen is {}x{}",
                                       rect_text(rect), geometry->width, geometry->height));
  }
  return {};
}

std::expected<std::optional<XcbScreenGrabber::Lease>, std::string> XcbScreenGrabber::lease_segment(
    const Rect& rect, std::size_t max_segments) {
  std::lock_guard lock(mutex_);
  auto pool =
      std::find_if(pools_.begin(), pools_.end(), [&](const Pool& p) { return p.rect == rect; });
  if (pool == pools_.end()) {
    if (auto ok = check_on_screen(rect); !ok) return std::unexpected(ok.error());
    // The monitors changed: free the segments of rectangles this one now covers. Those still
    // leased live on until their holders let go.
    std::erase_if(pools_, [&](const Pool& p) { return util::intersects(p.rect, rect); });
    pools_.push_back(Pool{rect, {}, 0});
    pool = std::prev(pools_.end());
  }
  std::vector<Slot>& slots = pool->slots;
  std::size_t chosen = slots.size();
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::size_t i = (pool->next + k) % slots.size();
    if (slots[i].lease.expired()) {
      chosen = i;
      break;
    }
  }
  if (chosen == slots.size()) {
    if (slots.size() >= max_segments) return std::nullopt;
    auto segment = Segment::make(connection_, rgba_bytes(rect));
    if (!segment) return std::unexpected(segment.error());
    slots.push_back(Slot{std::move(*segment), {}});
  }
  pool->next = (chosen + 1) % slots.size();
  Slot& slot = slots[chosen];
  // The lease keeps the segment (and so the memory it points at) alive, even past this grabber.
  std::shared_ptr<const void> owner(slot.segment->data(), [keep = slot.segment](const void*) {});
  slot.lease = owner;
  return Lease{std::move(owner), slot.segment.get()};
}

void XcbScreenGrabber::keep_only(const std::vector<util::PhysicalRect>& rects) {
  std::vector<Pool> gone;
  {
    std::lock_guard lock(mutex_);
    auto stale = std::stable_partition(pools_.begin(), pools_.end(), [&](const Pool& pool) {
      return std::find(rects.begin(), rects.end(), pool.rect) != rects.end();
    });
    gone.assign(std::make_move_iterator(stale), std::make_move_iterator(pools_.end()));
    pools_.erase(stale, pools_.end());
  }
  // Detached outside the lock; a segment still leased stays until its holder lets go.
}

std::expected<void, std::string> XcbScreenGrabber::grab_into(const Rect& rect,
                                                             const Segment& segment) {
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(xcb_shm_get_image_reply(
      connection_->c,
      xcb_shm_get_image(connection_->c, connection_->root, static_cast<std::int16_t>(rect.x),
                        static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                        static_cast<std::uint16_t>(rect.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment.id(), 0),
      &error));
  if (!reply) return std::unexpected(x_error(rect, error, *connection_));
  if (reply->size != rgba_bytes(rect)) {
    return std::unexpected(fmt::format("cannot grab the screen at {}: the X server sent {} bytes",
                                       rect_text(rect), reply->size));
  }
  return {};
}

ScreenGrab XcbScreenGrabber::finish(const Rect& rect, std::shared_ptr<const void> owner,
                                    const std::uint8_t* bgrx) {
  ScreenGrab grab;
  grab.width = rect.width;
  grab.height = rect.height;
  grab.bgrx_owner = std::move(owner);
  grab.bgrx = bgrx;
  grab.bgrx_stride = std::size_t{rect.width} * 4;
  return grab;
}

std::expected<ScreenGrab, std::string> XcbScreenGrabber::plain_grab(const Rect& rect) {
  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(xcb_get_image_reply(
      connection_->c,
      xcb_get_image(connection_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root,
                    static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                    static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height),
                    ~0u),
      &error));
  if (!reply) return std::unexpected(x_error(rect, error, *connection_));
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) != rgba_bytes(rect)) {
    return std::unexpected(fmt::format("cannot grab the screen at {}: the X server sent {} bytes",
                                       rect_text(rect), xcb_get_image_data_length(reply.get())));
  }
  const std::uint8_t* bgrx = xcb_get_image_data(reply.get());
  std::shared_ptr<const void> owner(reply.release(), &std::free);
  return finish(rect, std::move(owner), bgrx);
}

std::expected<ScreenGrab, std::string> XcbScreenGrabber::grab(std::int32_t x, std::int32_t y,
                                                              std::uint32_t width,
                                                              std::uint32_t height) {
  auto rect = check(x, y, width, height);
  if (!rect) return std::unexpected(rect.error());
  if (!shm_) return plain_grab(*rect);
  auto lease = lease_segment(*rect, kMaxSegmentsPerRect);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) {
    return std::unexpected(fmt::format(
        "cannot grab the screen at {}: every grab buffer of it is still in use", rect_text(*rect)));
  }
  if (auto ok = grab_into(*rect, *(*lease)->segment); !ok) return std::unexpected(ok.error());
  const std::uint8_t* bgrx = (*lease)->segment->data();
  return finish(*rect, std::move((*lease)->owner), bgrx);
}

std::expected<void, std::string> XcbScreenGrabber::prepare(std::int32_t x, std::int32_t y,
                                                           std::uint32_t width,
                                                           std::uint32_t height) {
  auto rect = check(x, y, width, height);
  if (!rect) return std::unexpected(rect.error());
  if (!shm_) return {};
  // One segment, written once by the server and read once here (both sides pay page faults on
  // first touch). A session takes one grab per monitor; a further segment is only made when a
  // grab comes while the last one is still held, which is rare and costs a monitor's worth of
  // memory for as long as the program runs.
  auto lease = lease_segment(*rect, 1);
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) return {};  // in use, so touched already
  if (auto ok = grab_into(*rect, *(*lease)->segment); !ok) return std::unexpected(ok.error());
  touch_pages((*lease)->segment->data(), rgba_bytes(*rect));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ScreenGrabber>, std::string> make_xcb_screen_grabber(
    std::optional<std::string> display_name) {
  return XcbScreenGrabber::make(display_name);
}

}  // namespace brimlow::platform
