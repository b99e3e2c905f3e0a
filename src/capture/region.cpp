// The region hand-off: the selected rectangle of one monitor's frozen image becomes a PNG that
// goes to the after-capture action.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "capture/after_capture.hpp"
#include "capture/capture.hpp"
#include "capture/frozen_image.hpp"
#include "capture/monitor_regions.hpp"
#include "capture/internal.hpp"
#include "platform/png/png.hpp"

namespace brimlow::capture {

namespace {

// The order is both the order Region is built in by region_from and the position of each field in
// the array form.
constexpr std::array<const char*, 5> kRegionFields = {"monitorId", "x", "y", "width", "height"};

// Gives the wording of the decode errors; a string keeps its JSON quotes from dump, so "abc" shows
// as string "abc".
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Only unsigned JSON integers up to 4294967295 pass. A float such as 3.0 is neither unsigned nor
// integer, so it gets "invalid type: floating point `3.0`, expected u32".
std::expected<std::uint32_t, std::string> decode_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(value)));
  }
  if (value.is_number_integer()) {  // negative: the parser keeps non-negative ones unsigned
    return std::unexpected(fmt::format("invalid value: {}, expected u32", describe(value)));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u32", describe(value)));
}

Region region_from(const std::array<std::uint32_t, 5>& v) {
  return Region{v[0], v[1], v[2], v[3], v[4]};
}

}  // namespace

// Takes a region either as an object with named fields or as a five-element array in kRegionFields
// order. Extra object keys are ignored, and the first missing or bad field in that order is the
// one reported.
std::expected<Region, std::string> decode_region(const nlohmann::json& value) {
  std::array<std::uint32_t, 5> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kRegionFields.size(); ++i) {
      auto it = value.find(kRegionFields[i]);
      if (it == value.end()) {
        return std::unexpected(fmt::format("missing field `{}`", kRegionFields[i]));
      }
      auto n = decode_u32(*it);
      if (!n) return std::unexpected(n.error());
      fields[i] = *n;
    }
    return region_from(fields);
  }
  if (value.is_array()) {
    // [1, 0, 0, 10] fails here on its length; [1, 0, 0, 10, -5] passes this check and fails on -5
    // with "invalid value: integer `-5`, expected u32".
    if (value.size() != fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Region with 5 elements", value.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto n = decode_u32(value[i]);
      if (!n) return std::unexpected(n.error());
      fields[i] = *n;
    }
    return region_from(fields);
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct Region", describe(value)));
}

// The text the debug line of finish_region shows.
std::string region_text(const Region& r) {
  return fmt::format("Region {{ monitor_id: {}, x: {}, y: {}, width: {}, height: {} }}",
                     r.monitor_id, r.x, r.y, r.width, r.height);
}

std::expected<void, std::string> finish_region(shell::AppHandle app, Region region) {
  AppState& st = detail::state(*app);
  std::vector<std::uint8_t> png;
  MonitorInfo monitor;
  std::uint64_t session = 0;
  {
    // Held across the encoding: a second finish_region waits and then finds the session gone.
    std::lock_guard lock(st.captures_mutex);
    auto it = std::find_if(st.captures.begin(), st.captures.end(),
                           [&](const MonitorCapture& c) { return c.info.id == region.monitor_id; });
    // A monitor missing from the captures means the session already ended, or the region names a
    // monitor it did not grab.
    if (it == st.captures.end()) return std::unexpected("capture session expired");
    // The clamped rectangle is used for the pixels only; the anchor below is still built from the
    // region as received.
    auto rect = clamp_region(region, it->image.width, it->image.height);
    if (!rect) return std::unexpected("empty region");
    auto encoded = encode_frozen_png(it->image, *rect);
    if (!encoded) return std::unexpected(encoded.error());
    png = std::move(*encoded);
    // The PNG, the monitor and the session id are copied out so they are still there after the
    // reset below clears the captures.
    monitor = it->info;
    session = st.captures_session;
  }
  detail::debug("region {} -> {} bytes png", region_text(region), png.size());
  const util::Anchor anchor = region_anchor(monitor, region);
  // Only the session these captures came from: one started since is left alone.
  (void)reset_capture_session_if(*app, session);
  // The app handle is moved on, and the result of the after-capture action becomes the result of
  // this call.
  return run_after_capture(std::move(app), std::move(png), anchor);
}

std::expected<std::vector<std::uint8_t>, std::string> drawing_png(
    shell::App& app, const Drawing& drawing, std::span<const std::uint8_t> runs) {
  AppState& st = detail::state(app);
  FrozenImage image;
  {
    std::lock_guard lock(st.captures_mutex);
    auto it = std::find_if(st.captures.begin(), st.captures.end(), [&](const MonitorCapture& c) {
      return c.info.id == drawing.monitor_id;
    });
    // A drawing from another session and one for a monitor not captured get the same error.
    if (st.captures_session != drawing.session || it == st.captures.end()) {
      return std::unexpected("capture session expired");
    }
    // Holding the image keeps its bytes: a session that ends meanwhile cannot take them away.
    image = it->image;
  }
  // Before the drawing is indexed: its row table is as tall as the region the page names.
  if (auto inside = check_inside(image, drawing.crop); !inside)
    return std::unexpected(inside.error());
  const auto started = std::chrono::steady_clock::now();
  auto drawn = DrawnRows::index(runs, drawing.layer, drawing.crop.width, drawing.crop.height);
  if (!drawn) return std::unexpected(drawn.error());
  auto png = encode_frozen_png(image, drawing.crop, &*drawn);
  // The drawing's session is recorded as taken only when the PNG was encoded; a failed encode
  // leaves drawing_taken_session as it was.
  if (png) st.drawing_taken_session = drawing.session;
  detail::debug("drawing {}x{} ({} bytes) over {}x{} encoded in {}", drawing.layer.width,
                drawing.layer.height, runs.size(), drawing.crop.width, drawing.crop.height,
                detail::format_duration(std::chrono::steady_clock::now() - started));
  return png;
}

// Gives a copy of the monitor record made under the lock, so it stays valid after the session
// ends.
std::expected<MonitorInfo, std::string> session_monitor(shell::App& app, std::uint32_t monitor_id) {
  AppState& st = detail::state(app);
  std::lock_guard lock(st.captures_mutex);
  for (const MonitorCapture& c : st.captures) {
    if (c.info.id == monitor_id) return c.info;
  }
  return std::unexpected("capture session expired");
}

}  // namespace brimlow::capture
