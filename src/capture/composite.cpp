/*
 * Checks and applies the page's drawing. decode_drawing strictly reads its JSON description: a
 * monitor, a session, a crop of the image, and a layer box inside the crop. DrawnRows::index walks
 * the run-encoded pixels once. It rejects any run that leaves the layer or the body, splits runs
 * that cross rows into per-row pieces, and records where each row's pieces begin. lay_over_row
 * then blends only one row's pieces over an opaque RGBA row. lay_over checks a whole region's
 * buffer, indexes once and calls lay_over_row for every row. A DrawnRows only views the run bytes,
 * so they must outlive it.
 */
#include "capture/composite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace brimlow::capture {

namespace {

// This order is also the order in which decode_rect fills x, y, width and height.
constexpr std::array<std::string_view, 4> kRectKeys = {"x", "y", "width", "height"};
constexpr std::array<std::string_view, 4> kDrawingKeys = {"monitorId", "session", "crop", "layer"};

// Fails on a missing key, a value above `max`, or a value that is negative, fractional or not a
// number. is_number_unsigned is false for a negative integer and for any float, so even 3.0 fails.
std::expected<std::uint64_t, std::string> whole_number(const nlohmann::json& object,
                                                       std::string_view key, std::uint64_t max) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    return std::unexpected(fmt::format("`{}` is not a whole number from 0 to {}", key, max));
  }
  return it->get<std::uint64_t>();
}

// An object with exactly these keys.
std::expected<void, std::string> only_keys(const nlohmann::json& value, std::string_view what,
                                           std::span<const std::string_view> keys) {
  if (!value.is_object()) return std::unexpected(fmt::format("{} is not an object", what));
  // Only extra keys are refused here. A missing key is reported later, when whole_number looks it
  // up.
  for (const auto& [key, _] : value.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return std::unexpected(fmt::format("unknown field `{}` in {}", key, what));
    }
  }
  return {};
}

std::expected<util::PixelRect, std::string> decode_rect(const nlohmann::json& value,
                                                        std::string_view what) {
  if (auto ok = only_keys(value, what, kRectKeys); !ok) return std::unexpected(ok.error());
  std::array<std::uint32_t, 4> numbers{};
  for (std::size_t i = 0; i < kRectKeys.size(); ++i) {
    // Each field is limited to the u32 range, so the cast below cannot truncate.
    auto n = whole_number(value, kRectKeys[i], 0xFFFFFFFFu);
    if (!n) return std::unexpected(fmt::format("{}: {}", what, n.error()));
    numbers[i] = static_cast<std::uint32_t>(*n);
  }
  return util::PixelRect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// Little-endian whatever the host order is. It reads one byte at a time, so `at` needs no
// alignment.
std::uint32_t read_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

// (a * b) / 255, rounded to nearest, exact for every a, b in 0..255 and their sums below.
std::uint32_t blend(std::uint32_t over, std::uint32_t under, std::uint32_t alpha) {
  // The +128 and the (t + (t >> 8)) >> 8 step divide by 255 with rounding. For example, over 200,
  // under 100 and alpha 128 give t = 25600 + 12700 + 128 = 38428, and (38428 + 150) >> 8 = 150,
  // which matches 38300 / 255 = 150.2 rounded.
  const std::uint32_t t = over * alpha + under * (255 - alpha) + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

std::expected<Drawing, std::string> decode_drawing(const nlohmann::json& value) {
  if (auto ok = only_keys(value, "the drawing", kDrawingKeys); !ok) {
    return std::unexpected(ok.error());
  }
  Drawing drawing;
  auto monitor = whole_number(value, "monitorId", 0xFFFFFFFFu);
  if (!monitor) return std::unexpected(monitor.error());
  drawing.monitor_id = static_cast<std::uint32_t>(*monitor);
  // The session may use the full 64-bit range, while monitorId is held to 32 bits.
  auto session = whole_number(value, "session", UINT64_MAX);
  if (!session) return std::unexpected(session.error());
  drawing.session = *session;
  // contains is tested first because at() throws on a missing key. This way a missing crop gives
  // the same kind of message as a missing number.
  auto crop = value.contains("crop") ? decode_rect(value.at("crop"), "crop")
                                     : std::unexpected(std::string("missing field `crop`"));
  if (!crop) return std::unexpected(crop.error());
  auto layer = value.contains("layer") ? decode_rect(value.at("layer"), "layer")
                                       : std::unexpected(std::string("missing field `layer`"));
  if (!layer) return std::unexpected(layer.error());
  // Only the crop must be non-empty. An empty layer means nothing was drawn and is accepted.
  if (crop->width == 0 || crop->height == 0) return std::unexpected("the crop is empty");
  // The sum is widened to 64 bits so it cannot wrap and pass. In 32 bits, x = 0xFFFFFFFF with
  // width 2 would wrap to 1.
  if (std::uint64_t{layer->x} + layer->width > crop->width ||
      std::uint64_t{layer->y} + layer->height > crop->height) {
    return std::unexpected("the layer reaches outside the crop");
  }
  drawing.crop = *crop;
  drawing.layer = *layer;
  return drawing;
}

std::expected<DrawnRows, std::string> DrawnRows::index(std::span<const std::uint8_t> runs,
                                                       const util::PixelRect& layer,
                                                       std::uint32_t width, std::uint32_t height) {
  // The same 64-bit widening as in decode_drawing, here against the region rather than the crop.
  if (std::uint64_t{layer.x} + layer.width > width ||
      std::uint64_t{layer.y} + layer.height > height) {
    return std::unexpected("the layer reaches outside the region");
  }
  DrawnRows rows;
  rows.runs_ = runs;
  rows.layer_ = layer;
  // There are height + 1 entries, so row r's pieces are [row_starts_[r], row_starts_[r + 1]). A
  // row with no pieces gets an empty range.
  rows.row_starts_.assign(std::size_t{layer.height} + 1, 0);
  std::uint32_t next_row = 0;  // the rows before it have their start
  // add gives every row up to `row` that has no start yet the current piece count. This works only
  // because rows arrive in non-decreasing order, which holds since `position` only moves forward.
  auto add = [&](std::uint32_t row, Piece piece) {
    while (next_row <= row) rows.row_starts_[next_row++] = rows.pieces_.size();
    rows.pieces_.push_back(piece);
  };

  // Kept in 64 bits because a 65536 x 65536 layer has 2^32 pixels, one more than u32 holds.
  const std::uint64_t total = std::uint64_t{layer.width} * layer.height;
  std::uint64_t position = 0;  // in the layer's pixels, row by row
  std::size_t at = 0;          // in `runs`
  while (at < runs.size()) {
    if (runs.size() - at < 8) return std::unexpected("the drawing ends inside a run's counts");
    const std::uint32_t skip = read_u32(runs.data() + at);
    std::uint32_t count = read_u32(runs.data() + at + 4);
    at += 8;
    position += skip;
    if (position + count > total) {
      return std::unexpected("a run of the drawing reaches past its layer");
    }
    // Dividing the remaining bytes by 4, rather than multiplying count by 4, keeps this test from
    // overflowing.
    if ((runs.size() - at) / 4 < count) {
      return std::unexpected("the drawing ends inside a run's pixels");
    }
    // A run may go on into the next rows: one piece per row.
    while (count > 0) {
      // layer.width is not zero here. For an empty layer, total is 0, so a run with any pixels
      // fails the check above before this loop runs.
      const auto row = static_cast<std::uint32_t>(position / layer.width);
      const auto column = static_cast<std::uint32_t>(position % layer.width);
      // For example, with layer width 10, position 7 and count 5, the run becomes a piece of 3 at
      // row 0, column 7, then a piece of 2 at row 1, column 0.
      const std::uint32_t n = std::min(count, layer.width - column);
      // The column is stored in region pixels by adding layer.x. `at` is the byte offset of the
      // piece's first pixel.
      add(row, Piece{layer.x + column, n, at});
      position += n;
      at += std::size_t{n} * 4;
      count -= n;
    }
  }
  while (next_row <= layer.height) rows.row_starts_[next_row++] = rows.pieces_.size();
  return rows;
}

void DrawnRows::lay_over_row(std::uint32_t y, std::uint8_t* row) const {
  // y is compared with layer_.y before subtracting, so the unsigned difference cannot wrap.
  if (y < layer_.y || y - layer_.y >= layer_.height) return;
  const std::size_t r = y - layer_.y;
  for (std::size_t p = row_starts_[r]; p < row_starts_[r + 1]; ++p) {
    const Piece& piece = pieces_[p];
    const std::uint8_t* from = runs_.data() + piece.at;
    std::uint8_t* to = row + std::size_t{piece.column} * 4;
    for (std::uint32_t i = 0; i < piece.count; ++i, from += 4, to += 4) {
      const std::uint32_t alpha = from[3];
      // Fully transparent and fully opaque pixels skip the blend arithmetic.
      if (alpha == 0) continue;
      if (alpha == 255) {
        std::memcpy(to, from, 4);
        continue;
      }
      // The row is opaque, so the result is too.
      for (int c = 0; c < 3; ++c) to[c] = static_cast<std::uint8_t>(blend(from[c], to[c], alpha));
      to[3] = 255;
    }
  }
}

std::expected<void, std::string> lay_over(std::span<std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, const util::PixelRect& layer,
                                          std::span<const std::uint8_t> runs) {
  // Checked before indexing, so every row pointer formed below stays inside `rgba`.
  if (rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected("the region's pixels do not match its size");
  }
  auto rows = DrawnRows::index(runs, layer, width, height);
  if (!rows) return std::unexpected(rows.error());
  // Rows outside the layer return at once inside lay_over_row.
  for (std::uint32_t y = 0; y < height; ++y) {
    rows->lay_over_row(y, rgba.data() + std::size_t{y} * width * 4);
  }
  return {};
}

}  // namespace brimlow::capture
