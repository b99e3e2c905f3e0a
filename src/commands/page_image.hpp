#pragma once
// The image a save, copy, edit or upload call carries: a PNG the page made, or, with the header
// "x-brimlow-layer", the in-place editor's drawing, which is laid here over the region of the
// frozen image it was drawn on (see capture/composite.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "shell/app.hpp"

namespace brimlow::commands {

inline constexpr std::string_view kLayerHeader = "x-brimlow-layer";

struct PageImage {
  std::optional<capture::Drawing> drawing;
  std::vector<std::uint8_t> body;  // the PNG, or the drawing's runs
};

// Takes the body out of the call and reads the header; the refusal text when the body is not raw
// bytes or the header is not one drawing in JSON.
std::expected<PageImage, std::string> take_page_image(shell::Invoke& call);

// The same refusal, from the call's headers and the kind of its body alone: for a call whose
// body is not read yet.
std::optional<std::string> page_image_refusal(const shell::Invoke& call);

struct Png {
  std::vector<std::uint8_t> bytes;
  capture::PngOrigin origin;
};

// The PNG itself. A drawing is composited and encoded here, which takes tens of milliseconds for
// a large region: not on the event loop.
std::expected<Png, std::string> page_png(shell::App& app, PageImage image);

}  // namespace brimlow::commands
