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
// What a notice is placed by: the rectangle it sits next to, and the work area that bounds it.
struct PopoverSpot {
  Anchor anchor;
  util::LogicalRect work_area;
};
// A work area so large that clamping into it changes nothing: no monitor could be read.
inline constexpr util::LogicalRect kUnboundedArea{0, 0, 1e12, 1e12};
// The tray icon within its monitor's work area; else the top-right corner of the primary
// monitor's work area (an empty rectangle there); else (16, 16) with no bound. `width` is the
// notice's, which the last two need to put its left edge where `place_popover` centres it.
PopoverSpot tray_spot(shell::App& app, double width);
// place_popover by the tray spot.
util::LogicalPoint popover_position(shell::App& app, double width, double height);

// A notice whose content wants `wanted` pixels of height: its height, at least `minimum` and at
// most the spot's work area (unless that is below `minimum`), and where it goes for that height.
struct PopoverFrame {
  double height = 0;
  util::LogicalPoint at;
};
PopoverFrame fit_popover(const PopoverSpot& spot, double width, double wanted, double minimum);
// Sizes, moves and shows an existing notice window, or creates it hidden at the position.
std::expected<void, std::string> open_popover(shell::App& app, std::string_view label,
                                              std::string_view title, double width, double height,
                                              double x, double y);

}  // namespace brimlow::desktop
