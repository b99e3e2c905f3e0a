#pragma once
// The in-place editor's drawing laid over the frozen image it was drawn on. The page sends only
// the pixels it drew, as runs over the box they lie in, rather than the whole flattened region:
// most of a region is untouched, and moving the 33 MB of a 4K region between processes cost more
// than everything else a copy does.
//
// Runs, walking the box's pixels row by row: a little-endian u32 count of transparent pixels to
// skip, a u32 count of pixels that follow, then that many RGBA pixels (not premultiplied). The
// body ends after a whole run; pixels after the last run are transparent.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/geometry.hpp"

namespace brimlow::capture {

// Where a page's drawing goes: the region of a session's monitor image it was drawn on (`crop`,
// in image pixels) and the box within that region that holds every drawn pixel (`layer`, in the
// region's pixels; empty when nothing was drawn).
struct Drawing {
  std::uint32_t monitor_id = 0;
  std::uint64_t session = 0;
  util::PixelRect crop;
  util::PixelRect layer;
  friend bool operator==(const Drawing&, const Drawing&) = default;
};

// Strict: {"monitorId", "session", "crop": {"x", "y", "width", "height"}, "layer": {...}} with
// whole numbers, no other keys; the crop not empty, the layer inside the crop.
std::expected<Drawing, std::string> decode_drawing(const nlohmann::json& value);

// A drawing's runs, checked and sorted by row, so that each row of the region can be made on its
// own: the PNG encoder makes rows on several threads at once, and no composited copy of the
// whole region is needed.
class DrawnRows {
 public:
  // Refuses runs that do not fit the layer, a body cut short, or a layer outside the region of
  // `width` x `height`. Keeps pointers into `runs`, which must outlive it.
  static std::expected<DrawnRows, std::string> index(std::span<const std::uint8_t> runs,
                                                     const util::PixelRect& layer,
                                                     std::uint32_t width, std::uint32_t height);

  // Lays the drawn pixels of the region's row `y` over `row` (its width * 4 bytes of opaque RGBA)
  // with alpha "over": a transparent pixel leaves the row's pixel as it was, an opaque one
  // replaces it. Any thread.
  void lay_over_row(std::uint32_t y, std::uint8_t* row) const;

 private:
  // Drawn pixels within one row: `count` pixels from `column` of the region, at `at` in the runs.
  struct Piece {
    std::uint32_t column;
    std::uint32_t count;
    std::size_t at;
  };
  std::span<const std::uint8_t> runs_;
  util::PixelRect layer_;
  std::vector<Piece> pieces_;
  std::vector<std::size_t>
      row_starts_;  // per row of the layer, its first piece; one more at the end
};

// The same for a whole region at once: `rgba` holds its rows, `width` pixels each.
std::expected<void, std::string> lay_over(std::span<std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, const util::PixelRect& layer,
                                          std::span<const std::uint8_t> runs);

}  // namespace brimlow::capture
