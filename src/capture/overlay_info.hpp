#pragma once
// The monitor record each overlay page receives with "capture:start" and from `overlay_info`.

#include <cstdint>
#include <string>

#include "capture/capture.hpp"
#include "capture/state.hpp"

namespace brimlow::capture {

struct OverlayInfo {
  MonitorInfo monitor;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::uint64_t session = 0;
  bool preselect_full = false;
  SessionMode mode = SessionMode::kScreenshot;
};

// Compact JSON in the key order the pages know; "scale" in the shortest form that reads back as
// the same 32-bit float, always with a fractional part, and null when it is not finite.
std::string write_overlay_info_json(const OverlayInfo& info);

// The scale in its shortest decimal form ("1" for 1.0), for debug lines.
std::string shortest_float(float value);

}  // namespace brimlow::capture
