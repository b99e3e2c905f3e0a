/*
 * Writes the JSON text an overlay page reads for its monitor, with the name escaped by the shell's
 * JSON string writer and the scale written so a page always parses it as a fractional number.
 */
#include "capture/overlay_info.hpp"

#include <fmt/format.h>

#include <cmath>

#include "shell/app.hpp"

namespace brimlow::capture {

// fmt's default float formatting gives the shortest text that reads back as the same float.
std::string shortest_float(float value) { return fmt::format("{}", value); }

namespace {

std::string json_scale(float scale) {
  if (!std::isfinite(scale)) return "null";
  std::string text = shortest_float(scale);
  // Text without a point or exponent gets ".0": 1.0 prints as "1" and leaves as "1.0", while an
  // exponent form is kept as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string write_overlay_info_json(const OverlayInfo& info) {
  const MonitorInfo& m = info.monitor;
  return fmt::format(
      R"({{"id":{},"name":{},"x":{},"y":{},"width":{},"height":{},"scale":{},"primary":{},)"
      R"("imageWidth":{},"imageHeight":{},"session":{},"preselectFull":{},"mode":"{}"}})",
      m.id, shell::json_string(m.name), m.x, m.y, m.width, m.height, json_scale(m.scale), m.primary,
      info.image_width, info.image_height, info.session, info.preselect_full,
      info.mode == SessionMode::kRecord ? "record" : "screenshot");
}

}  // namespace brimlow::capture
