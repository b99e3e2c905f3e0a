/*
 * Converts between physical, logical and image pixels. Each conversion first clamps the scale with
 * usable_scale, then divides. Converters with integer results round half away from zero and
 * saturate instead of overflowing.
 */
#include "util/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brimlow::util {

// NaN is tested first because std::max returns its first argument when the comparison is false,
// which would pass NaN through.
float usable_scale(float scale) { return std::isnan(scale) ? 0.1f : std::max(scale, 0.1f); }
double usable_scale(double scale) { return std::isnan(scale) ? 0.1 : std::max(scale, 0.1); }

std::int32_t logical_coordinate(std::int32_t physical, float scale) {
  const float value = std::round(static_cast<float>(physical) / usable_scale(scale));
  if (std::isnan(value)) return 0;
  // 2^31 is exact in a float; the largest int32 is not.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  // -2^31 is itself a valid int32, so only values below it saturate.
  if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::uint32_t logical_length(std::uint32_t physical, float scale) {
  const float value = std::round(static_cast<float>(physical) / usable_scale(scale));
  if (std::isnan(value) || value <= 0.0f) return 0;
  // 2^32 is exact in a float. Anything at or above it saturates to 4294967295.
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::int32_t round_to_i32(double value) {
  const double rounded = std::round(value);
  if (std::isnan(rounded)) return 0;
  if (rounded >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (rounded <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

bool intersects(const PhysicalRect& a, const PhysicalRect& b) {
  // Sums are widened to 64 bits so x + width cannot overflow at x = 2147483647. A zero-width
  // rectangle never intersects, since a.x < a.x + 0 fails.
  return std::int64_t{a.x} < std::int64_t{b.x} + b.width &&
         std::int64_t{b.x} < std::int64_t{a.x} + a.width &&
         std::int64_t{a.y} < std::int64_t{b.y} + b.height &&
         std::int64_t{b.y} < std::int64_t{a.y} + a.height;
}

LogicalRect to_logical(const PhysicalRect& rect, double scale) {
  const double s = usable_scale(scale);
  return {rect.x / s, rect.y / s, rect.width / s, rect.height / s};
}

LogicalRect image_to_screen(const MonitorInfo& monitor, const PixelRect& rect) {
  const double s = usable_scale(static_cast<double>(monitor.scale));
  // Image pixels are physical, so they are divided by the scale and offset by the monitor's
  // logical origin. Scale 2, monitor x 1920, rect x 100 gives 1970.
  return {monitor.x + rect.x / s, monitor.y + rect.y / s, rect.width / s, rect.height / s};
}

LogicalRect page_to_screen(const LogicalRect& rect, PhysicalPoint inner_position, double scale) {
  const double s = usable_scale(scale);
  // Only the window position is physical. The rectangle's own size is already logical and stays as
  // it is.
  return {rect.x + inner_position.x / s, rect.y + inner_position.y / s, rect.width, rect.height};
}

}  // namespace brimlow::util
