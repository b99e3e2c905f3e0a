// The in-place editor's drawing laid over its region: the runs, "over" with alpha, and what a
// page may not send.

#include "capture/composite.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brimlow::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;

// A run: `skip` transparent pixels, then `pixels`.
void add_run(Bytes& runs, std::uint32_t skip, const std::vector<Pixel>& pixels) {
  // Each count goes out as four bytes, lowest first, with the skip before the pixel count: a skip
  // of 1 gives 1, 0, 0, 0.
  for (std::uint32_t n : {skip, static_cast<std::uint32_t>(pixels.size())}) {
    for (int shift = 0; shift < 32; shift += 8)
      runs.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  // The pixels follow as RGBA, four bytes each, so a run of k pixels takes 8 + 4k bytes.
  for (const Pixel& p : pixels) runs.insert(runs.end(), p.begin(), p.end());
}

// A 4 x 3 region of opaque pixels that differ.
constexpr std::uint32_t kWidth = 4;
constexpr std::uint32_t kHeight = 3;
Bytes region() {
  Bytes rgba;
  // Pixel i has red i, so all twelve differ; i is y * 4 + x, and every pixel is opaque.
  for (std::uint8_t i = 0; i < kWidth * kHeight; ++i) rgba.insert(rgba.end(), {i, 100, 200, 255});
  return rgba;
}
Pixel at(const Bytes& rgba, std::uint32_t x, std::uint32_t y) {
  // Row-major with four bytes a pixel: (1, 0) starts at byte 4, (2, 2) at byte 40.
  const std::size_t i = (std::size_t{y} * kWidth + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

TEST(LayOver, DrawnPixelsGoOverTheRegionWithTheirAlpha) {
  struct Case {
    const char* what;
    Pixel drawn;
    Pixel expected;  // over the region's pixel (1, 0): {1, 100, 200, 255}
  };
  // Alpha 1 over {1, 100, 200}: (255 + 1 * 254) / 255 = 1.996 -> 2, (255 + 100 * 254) / 255 =
  // 100.6 -> 101, (255 + 200 * 254) / 255 = 200.2 -> 200; half alpha gives blue (255 * 128 + 200 *
  // 127) / 255 = 227.6 -> 228. The region is opaque, so every result keeps alpha 255.
  const Case cases[] = {
      {"transparent leaves the image exactly", {255, 255, 255, 0}, {1, 100, 200, 255}},
      {"opaque replaces it", {9, 8, 7, 255}, {9, 8, 7, 255}},
      // (255 * 128 + 1 * 127) / 255 = 128.498 -> 128; (0 * 128 + 100 * 127) / 255 = 49.8 -> 50.
      {"half alpha blends, rounded to nearest", {255, 0, 255, 128}, {128, 50, 228, 255}},
      {"alpha 1 barely shows", {255, 255, 255, 1}, {2, 101, 200, 255}},
  };
  for (const Case& c : cases) {
    Bytes rgba = region();
    Bytes runs;
    // Skipping one pixel of a layer that covers the whole region puts the drawn pixel on (1, 0).
    add_run(runs, 1, {c.drawn});
    ASSERT_TRUE(lay_over(rgba, kWidth, kHeight, {0, 0, kWidth, kHeight}, runs)) << c.what;
    EXPECT_EQ(at(rgba, 1, 0), c.expected) << c.what;
    // Every other pixel is the region's own.
    Bytes untouched = region();
    // Only bytes 4 to 7, pixel (1, 0), may differ from a fresh region.
    std::copy_n(c.expected.begin(), 4, untouched.begin() + 4);
    EXPECT_EQ(rgba, untouched) << c.what;
  }
}

TEST(LayOver, RunsWalkTheLayerRowByRowWithinTheRegion) {
  // A 2 x 2 layer in the region's bottom-right corner; a run crosses from its first row into its
  // second, and the body ends before the layer does.
  const Pixel red{255, 0, 0, 255};
  const Pixel blue{0, 0, 255, 255};
  Bytes runs;
  // In the layer at (2, 1), sized 2 x 2, the skip passes region (2, 1), red lands on (3, 1) and
  // ends the row, blue wraps to (2, 2), and (3, 2) gets no run.
  add_run(runs, 1, {red, blue});
  Bytes rgba = region();
  ASSERT_TRUE(lay_over(rgba, kWidth, kHeight, {2, 1, 2, 2}, runs));
  Bytes expected = region();
  auto put = [&](std::uint32_t x, std::uint32_t y, Pixel p) {
    std::copy_n(p.begin(), 4, expected.begin() + (y * kWidth + x) * 4);
  };
  put(3, 1, red);
  put(2, 2, blue);
  EXPECT_EQ(rgba, expected);

  // An empty layer with no runs changes nothing.
  Bytes plain = region();
  // A 0 x 0 layer with no run bytes is accepted, not refused.
  ASSERT_TRUE(lay_over(plain, kWidth, kHeight, {0, 0, 0, 0}, {}));
  EXPECT_EQ(plain, region());
}

TEST(LayOver, RefusesRunsOrLayersThatDoNotFit) {
  const Pixel red{255, 0, 0, 255};
  Bytes past_layer;
  add_run(past_layer, 3, {red, red});  // 5 pixels of a 2 x 2 layer
  Bytes huge_skip;
  // Two skips of 0xFFFFFFFF: each alone already passes the 4-pixel layer, and their total,
  // 0x1FFFFFFFE, does not fit 32 bits.
  add_run(huge_skip, 0xFFFFFFFFu, {});
  add_run(huge_skip, 0xFFFFFFFFu, {red});
  Bytes cut_pixels;
  add_run(cut_pixels, 0, {red, red});
  // Dropping the last byte leaves the second pixel with three of its four bytes.
  cut_pixels.resize(cut_pixels.size() - 1);
  Bytes cut_counts;
  add_run(cut_counts, 0, {red});
  // Four more bytes make a skip count with no pixel count after it.
  cut_counts.insert(cut_counts.end(), {0, 0, 0, 0});
  Bytes one;
  add_run(one, 0, {red});
  struct Case {
    const char* what;
    util::PixelRect layer;
    // Refers to the buffers above, which outlive the cases.
    const Bytes& runs;
  };
  // Edge cases: x 3 + width 2 = 5 passes the width of 4, y 2 + height 2 = 4 passes the height of
  // 3, and x 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so the fit has to hold without that wrap.
  const Case cases[] = {
      {"a run past the layer", {0, 0, 2, 2}, past_layer},
      {"skips past the layer", {0, 0, 2, 2}, huge_skip},
      {"a body cut inside the pixels", {0, 0, 2, 2}, cut_pixels},
      {"a body cut inside the counts", {0, 0, 2, 2}, cut_counts},
      {"pixels for an empty layer", {0, 0, 0, 0}, one},
      {"a layer past the right edge", {3, 0, 2, 1}, one},
      {"a layer past the bottom edge", {0, 2, 1, 2}, one},
      {"a layer far outside", {0xFFFFFFFFu, 0, 2, 1}, one},
  };
  for (const Case& c : cases) {
    Bytes rgba = region();
    EXPECT_FALSE(lay_over(rgba, kWidth, kHeight, c.layer, c.runs)) << c.what;
  }
  // 47 bytes where 4 * 3 * 4 = 48 are needed: refused even though the 1 x 1 layer and its run fit.
  Bytes short_region(kWidth * kHeight * 4 - 1);
  EXPECT_FALSE(lay_over(short_region, kWidth, kHeight, {0, 0, 1, 1}, one));
}

TEST(DecodeDrawing, TakesExactlyTheFieldsWithTheLayerInsideTheCrop) {
  // The layer sits within the crop: y 150 + height 50 reaches the crop's height of 200 exactly and
  // is accepted.
  const auto good = nlohmann::json::parse(
      R"({"monitorId":7,"session":3,"crop":{"x":10,"y":20,"width":300,"height":200},
          "layer":{"x":0,"y":150,"width":300,"height":50}})");
  auto decoded = decode_drawing(good);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (Drawing{7, 3, {10, 20, 300, 200}, {0, 150, 300, 50}}));

  // Refused in order: not an object, no layer, a negative monitorId, a fractional session, a crop
  // of width 0, a layer ending at x 5 in a 4-wide crop, a layer whose y plus height wraps in 32
  // bits, an unknown key in the crop, an unknown key at the top, and a width of 2^32.
  const char* bad[] = {
      R"([7,3])",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":1,"height":1}})",
      R"({"monitorId":-7,"session":3,"crop":{"x":0,"y":0,"width":1,"height":1},"layer":{"x":0,"y":0,"width":0,"height":0}})",
      R"({"monitorId":7,"session":1.5,"crop":{"x":0,"y":0,"width":1,"height":1},"layer":{"x":0,"y":0,"width":0,"height":0}})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":0,"height":1},"layer":{"x":0,"y":0,"width":0,"height":0}})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},"layer":{"x":1,"y":0,"width":4,"height":1}})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},"layer":{"x":0,"y":4294967295,"width":0,"height":2}})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4,"z":1},"layer":{"x":0,"y":0,"width":0,"height":0}})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},"layer":{"x":0,"y":0,"width":0,"height":0},"more":1})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4294967296,"height":4},"layer":{"x":0,"y":0,"width":0,"height":0}})",
  };
  // Each text is valid JSON, so only decode_drawing can refuse it.
  for (const char* text : bad) EXPECT_FALSE(decode_drawing(nlohmann::json::parse(text))) << text;
}

}  // namespace
}  // namespace brimlow::capture
