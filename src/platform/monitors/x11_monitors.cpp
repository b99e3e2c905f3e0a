// Monitors from RandR 1.5 (xcb_randr_get_monitors): unlike the CRTC list it also knows monitors
// that are parts of one output (`xrandr --setmonitor`), and it names them with an atom, which
// serves as a stable id.

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/monitors/monitors.hpp"
#include "platform/xcb_display.hpp"
#include "platform/xcb_reply.hpp"

namespace brimlow::platform {

namespace {

// Takes ownership of `error` and frees it. A null error means xcb got neither a reply nor an
// error, so the text says the server did not answer.
std::string x_error_text(std::string_view what, xcb_generic_error_t* error) {
  std::string text = error ? fmt::format("{}: the X server answered with error {}", what,
                                         static_cast<int>(error->error_code))
                           : fmt::format("{}: the X server did not answer", what);
  std::free(error);
  return text;
}

// _NET_WORKAREA holds x, y, width, height for each virtual desktop; take the current one's.
std::optional<util::PhysicalRect> pick_work_area(std::span<const std::uint32_t> values,
                                                 std::uint32_t desktop) {
  // The values come in groups of four per desktop, and a trailing partial group is dropped: 9
  // values make 2 desktops.
  const std::size_t count = values.size() / 4;
  if (count == 0) return std::nullopt;
  // A current desktop past the listed ones falls back to the first desktop's area. Desktop 5 of 3
  // reads index 0.
  const std::size_t index = desktop < count ? desktop : 0;
  const auto* area = &values[index * 4];
  // A zero-sized area counts as no work area, so clip_work_area then gives each monitor whole.
  if (area[2] == 0 || area[3] == 0) return std::nullopt;
  // The property stores x and y as cardinals, and the cast reads them back as signed.
  return util::PhysicalRect{static_cast<std::int32_t>(area[0]), static_cast<std::int32_t>(area[1]),
                            area[2], area[3]};
}

// Owns its xcb connection and disconnects it in the destructor. The two atoms are interned once in
// make and reused by every list_monitors call.
class X11MonitorSource final : public MonitorSource {
 public:
  static std::expected<std::unique_ptr<MonitorSource>, std::string> make(
      const std::optional<std::string>& display_name, double scale);
  ~X11MonitorSource() override { xcb_disconnect(connection_); }

  std::expected<std::vector<ScreenMonitor>, std::string> list_monitors() override;
  std::expected<util::PhysicalPoint, std::string> pointer_position() override;

 private:
  X11MonitorSource(xcb_connection_t* connection, xcb_window_t root, double scale)
      : connection_(connection), root_(root), scale_(util::usable_scale(scale)) {}

  std::optional<std::string> lost_connection() const;
  std::optional<util::PhysicalRect> read_work_area(xcb_get_property_cookie_t desktop_cookie,
                                                   xcb_get_property_cookie_t area_cookie);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  double scale_;
  xcb_atom_t workarea_atom_ = XCB_ATOM_NONE;
  xcb_atom_t current_desktop_atom_ = XCB_ATOM_NONE;
};

std::expected<std::unique_ptr<MonitorSource>, std::string> X11MonitorSource::make(
    const std::optional<std::string>& display_name, double scale) {
  auto display = open_xcb_display(display_name);
  if (!display) return std::unexpected(display.error());
  xcb_connection_t* connection = display->connection;
  const std::string& shown = display->shown;
  // The source takes the connection right away, so each failing return below disconnects it
  // through the destructor.
  std::unique_ptr<X11MonitorSource> source(
      new X11MonitorSource(connection, display->screen->root, scale));

  const auto* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (!randr || !randr->present) {
    return std::unexpected(fmt::format("the X display \"{}\" has no RandR extension", shown));
  }
  // Asks for 1.5, and the server answers with the version it speaks. No reply counts the same as
  // too old a version.
  auto version = take_reply(xcb_randr_query_version_reply(
      connection, xcb_randr_query_version(connection, 1, 5), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 5)) {
    return std::unexpected(fmt::format("the X display \"{}\" lacks RandR 1.5", shown));
  }

  auto intern = [&](std::string_view name) {
    return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
  };
  // Both intern requests go out before either reply is awaited, so the two round trips overlap.
  auto workarea_cookie = intern("_NET_WORKAREA");
  auto desktop_cookie = intern("_NET_CURRENT_DESKTOP");
  auto workarea = take_reply(xcb_intern_atom_reply(connection, workarea_cookie, nullptr));
  auto desktop = take_reply(xcb_intern_atom_reply(connection, desktop_cookie, nullptr));
  if (!workarea || !desktop) {
    return std::unexpected(fmt::format("the X display \"{}\" did not answer", shown));
  }
  source->workarea_atom_ = workarea->atom;
  source->current_desktop_atom_ = desktop->atom;
  return std::unique_ptr<MonitorSource>(std::move(source));
}

// An xcb connection error is permanent and makes later replies come back empty. Checking it gives
// one clear message instead of an odd error.
std::optional<std::string> X11MonitorSource::lost_connection() const {
  if (xcb_connection_has_error(connection_)) return "the connection to the X display was lost";
  return std::nullopt;
}

std::optional<util::PhysicalRect> X11MonitorSource::read_work_area(
    xcb_get_property_cookie_t desktop_cookie, xcb_get_property_cookie_t area_cookie) {
  // Stays desktop 0 when _NET_CURRENT_DESKTOP is missing, has the wrong type, or holds no full
  // 32-bit value.
  std::uint32_t desktop = 0;
  auto desktop_reply = take_reply(xcb_get_property_reply(connection_, desktop_cookie, nullptr));
  // For format 32, xcb_get_property_value_length counts bytes, so 4 means one value.
  if (desktop_reply && desktop_reply->type == XCB_ATOM_CARDINAL && desktop_reply->format == 32 &&
      xcb_get_property_value_length(desktop_reply.get()) >= 4) {
    desktop = *static_cast<const std::uint32_t*>(xcb_get_property_value(desktop_reply.get()));
  }
  auto area_reply = take_reply(xcb_get_property_reply(connection_, area_cookie, nullptr));
  // Without a usable _NET_WORKAREA there is no work area, and each monitor then counts whole.
  if (!area_reply || area_reply->type != XCB_ATOM_CARDINAL || area_reply->format != 32) {
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(area_reply.get()));
  std::span<const std::uint32_t> values(
      static_cast<const std::uint32_t*>(xcb_get_property_value(area_reply.get())), length / 4);
  return pick_work_area(values, desktop);
}

std::expected<std::vector<ScreenMonitor>, std::string> X11MonitorSource::list_monitors() {
  if (auto lost = lost_connection()) return std::unexpected(*lost);
  // All three requests are sent before any reply is awaited, so the monitors and both properties
  // cost one round trip.
  auto monitors_cookie = xcb_randr_get_monitors(connection_, root_, 1);
  // One desktop's four numbers for each of up to 256 desktops.
  auto area_cookie =
      xcb_get_property(connection_, 0, root_, workarea_atom_, XCB_ATOM_CARDINAL, 0, 4 * 256);
  auto desktop_cookie =
      xcb_get_property(connection_, 0, root_, current_desktop_atom_, XCB_ATOM_CARDINAL, 0, 1);

  xcb_generic_error_t* error = nullptr;
  auto reply = take_reply(xcb_randr_get_monitors_reply(connection_, monitors_cookie, &error));
  // On failure the property replies are still read and freed, so the connection does not keep them
  // queued.
  if (!reply) {
    // Collect the other replies so that they do not linger in the connection.
    std::free(xcb_get_property_reply(connection_, area_cookie, nullptr));
    std::free(xcb_get_property_reply(connection_, desktop_cookie, nullptr));
    if (auto lost = lost_connection()) return std::unexpected(*lost);
    return std::unexpected(x_error_text("cannot list monitors", error));
  }
  const std::optional<util::PhysicalRect> desktop_area =
      read_work_area(desktop_cookie, area_cookie);

  std::vector<ScreenMonitor> monitors;
  std::vector<xcb_get_atom_name_cookie_t> name_cookies;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const auto* info = it.data;
    // Zero-sized monitors are skipped, so `monitors` can be shorter than RandR's list. Its indexes
    // match `name_cookies` because both are pushed together.
    if (info->width == 0 || info->height == 0) continue;
    ScreenMonitor monitor;
    // The monitor's name atom serves as its id.
    monitor.id = info->name;
    monitor.rect = {info->x, info->y, info->width, info->height};
    monitor.work_area = clip_work_area(monitor.rect, desktop_area);
    monitor.scale = scale_;
    monitor.primary = info->primary != 0;
    monitors.push_back(std::move(monitor));
    // The atom-name requests are only sent here, and their replies are collected after the loop,
    // so naming n monitors costs one round trip, not n.
    name_cookies.push_back(xcb_get_atom_name(connection_, info->name));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto name = take_reply(xcb_get_atom_name_reply(connection_, name_cookies[i], nullptr));
    // A missing name reply leaves the name empty instead of failing the whole list.
    if (name) {
      monitors[i].name.assign(xcb_get_atom_name_name(name.get()),
                              static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
  }
  // Checked after the name replies, because a connection lost during them shows only as empty
  // replies.
  if (auto lost = lost_connection()) return std::unexpected(*lost);

  // The program expects one primary monitor. RandR may mark none (no primary output set): then
  // the one that holds the point (0, 0) is it, else the first.
  bool found = false;
  // Keeps only the first monitor marked primary, so a list where two are marked ends with exactly
  // one.
  for (auto& monitor : monitors) {
    monitor.primary = monitor.primary && !found;
    found = found || monitor.primary;
  }
  if (!found && !monitors.empty()) {
    auto holds_origin = [](const ScreenMonitor& m) {
      // The test is done in 64 bits against overflow. {-1920,0,1920,1080} ends at x 0 and does not
      // hold the origin, while {0,0,1920,1080} does.
      return m.rect.x <= 0 && m.rect.y <= 0 && std::int64_t{m.rect.x} + m.rect.width > 0 &&
             std::int64_t{m.rect.y} + m.rect.height > 0;
    };
    auto it = std::find_if(monitors.begin(), monitors.end(), holds_origin);
    (it == monitors.end() ? monitors.front() : *it).primary = true;
  }
  return monitors;
}

std::expected<util::PhysicalPoint, std::string> X11MonitorSource::pointer_position() {
  if (auto lost = lost_connection()) return std::unexpected(*lost);
  xcb_generic_error_t* error = nullptr;
  // The root window spans the whole screen, so root_x and root_y are already screen coordinates.
  auto reply = take_reply(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), &error));
  if (!reply) {
    if (auto lost = lost_connection()) return std::unexpected(*lost);
    return std::unexpected(x_error_text("cannot read the pointer position", error));
  }
  return util::PhysicalPoint{reply->root_x, reply->root_y};
}

}  // namespace

std::expected<std::unique_ptr<MonitorSource>, std::string> make_x11_monitor_source(
    std::optional<std::string> display_name, double scale) {
  return X11MonitorSource::make(display_name, scale);
}

}  // namespace brimlow::platform
