#pragma once
// RGBA from a frozen image, made only when and where a reader needs it.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "capture/composite.hpp"
#include "capture/state.hpp"
#include "platform/png/png.hpp"
#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::capture {

// Fails unless `rect` is a non-empty part of the image.
std::expected<void, std::string> check_inside(const FrozenImage& image,
                                              const util::PixelRect& rect);

// The rectangle of the image as a PNG of the fast encoder, with `drawn` laid over it when given;
// each row is converted as the encoder reads it, so no RGBA copy of the region is made.
std::expected<std::vector<std::uint8_t>, std::string> encode_frozen_png(
    const FrozenImage& image, const util::PixelRect& rect, const DrawnRows* drawn = nullptr);

// The whole image as RGBA rows in a buffer of its own, for the page that annotates on it.
std::expected<shell::SharedBytes, std::string> frozen_rgba(const FrozenImage& image);

}  // namespace brimlow::capture
