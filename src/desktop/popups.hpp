#pragma once
// Notice windows next to what the user looked at: the requesting control or the tray icon.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::desktop {

using util::Anchor;

// Page coordinates of `window` to logical screen coordinates; nothing when the anchor is out of
// bounds or the window cannot tell its position or scale.
std::optional<Anchor> anchor_to_screen(const shell::Window& window, const Anchor& anchor);
// The same with the window's facts given (the pure part, for tests).
std::optional<Anchor> anchor_to_screen(const Anchor& anchor, shell::PhysicalPosition inner_position,
                                       double scale_factor);

// Centred on the anchor, below it when the anchor is in the upper half of the area, else above,
// clamped to the area.
util::LogicalPoint place_popover(const Anchor& anchor, const util::LogicalRect& work_area,
                                 double width, double height);
// Next to the tray icon, else the top-right corner of the primary monitor's work area, else
// (16, 16).
util::LogicalPoint popover_position(shell::App& app, double width, double height);
// Sizes, moves and shows an existing notice window, or creates it hidden at the position.
std::expected<void, std::string> open_popover(shell::App& app, std::string_view label,
                                              std::string_view title, double width, double height,
                                              double x, double y);

}  // namespace brimlow::desktop
