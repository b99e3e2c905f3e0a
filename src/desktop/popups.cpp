#include "desktop/popups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/tray_state.hpp"
#include "platform/monitors/monitors.hpp"
#include "platform/services.hpp"

namespace brimlow::desktop {
namespace {

constexpr double kAnchorLimit = 100000;
constexpr util::LogicalPoint kNoMonitorPosition{16, 16};

// NaN fails every comparison, so it is refused too.
bool within_limit(double value) { return std::fabs(value) < kAnchorLimit; }

}  // namespace

std::optional<Anchor> anchor_to_screen(const Anchor& anchor, shell::PhysicalPosition inner_position,
                                       double scale_factor) {
  if (!within_limit(anchor.x) || !within_limit(anchor.y) || !within_limit(anchor.width) ||
      !within_limit(anchor.height) || !(anchor.width >= 0) || !(anchor.height >= 0)) {
    return std::nullopt;
  }
  return util::page_to_screen(anchor, inner_position, scale_factor);
}

std::optional<Anchor> anchor_to_screen(const shell::Window& window, const Anchor& anchor) {
  // Checked first, so that a refused anchor costs no trip to the main thread.
  if (!anchor_to_screen(anchor, {}, 1)) return std::nullopt;
  auto scale = window.scale_factor();
  if (!scale) return std::nullopt;
  auto position = window.inner_position();
  if (!position) return std::nullopt;
  return anchor_to_screen(anchor, *position, *scale);
}

util::LogicalPoint place_popover(const Anchor& anchor, const util::LogicalRect& area, double width,
                                 double height) {
  double x = anchor.x + anchor.width / 2 - width / 2;
  const bool upper_half = anchor.y + anchor.height / 2 < area.y + area.height / 2;
  double y = upper_half ? anchor.y + anchor.height : anchor.y - height;
  x = std::clamp(x, area.x, std::max(area.x + area.width - width, area.x));
  y = std::clamp(y, area.y, std::max(area.y + area.height - height, area.y));
  return {x, y};
}

PopoverSpot tray_spot(shell::App& app, double width) {
  std::vector<platform::ScreenMonitor> monitors;
  if (platform::Services* services = app.try_state<platform::Services>();
      services && services->monitors) {
    if (auto listed = services->monitors->list_monitors()) monitors = std::move(*listed);
  }

  if (auto icon = tray_icon_rectangle(app)) {
    for (const platform::ScreenMonitor& m : monitors) {
      const std::int64_t right = std::int64_t{m.rect.x} + m.rect.width;
      const std::int64_t bottom = std::int64_t{m.rect.y} + m.rect.height;
      if (icon->x < m.rect.x || icon->x >= right || icon->y < m.rect.y || icon->y >= bottom) {
        continue;
      }
      return {util::to_logical(*icon, m.scale), util::to_logical(m.work_area, m.scale)};
    }
  }

  // No place of the icon: the top-right corner of the primary monitor's work area. An empty
  // anchor on that corner puts the notice's right edge on the area's and its top on the area's.
  auto primary = std::find_if(monitors.begin(), monitors.end(),
                              [](const platform::ScreenMonitor& m) { return m.primary; });
  if (primary == monitors.end()) {
    return {{kNoMonitorPosition.x, kNoMonitorPosition.y, width, 0}, kUnboundedArea};
  }
  const util::LogicalRect work = util::to_logical(primary->work_area, primary->scale);
  return {{work.x + work.width, work.y, 0, 0}, work};
}

util::LogicalPoint popover_position(shell::App& app, double width, double height) {
  const PopoverSpot spot = tray_spot(app, width);
  return place_popover(spot.anchor, spot.work_area, width, height);
}

PopoverFrame fit_popover(const PopoverSpot& spot, double width, double wanted, double minimum) {
  // Taller than its work area it would leave the screen; shorter than `minimum` it would cut what
  // its base size shows. NaN is no height at all.
  const double most = std::max(spot.work_area.height, minimum);
  const double height = std::isnan(wanted) ? minimum : std::clamp(wanted, minimum, most);
  return {height, place_popover(spot.anchor, spot.work_area, width, height)};
}

std::expected<void, std::string> open_popover(shell::App& app, std::string_view label,
                                              std::string_view title, double width, double height,
                                              double x, double y) {
  if (auto window = app.get_window(label)) {
    // A notice is kept once made: it takes the size and place of what it shows now, and no focus.
    (void)window->set_size({width, height});
    (void)window->set_position({x, y});
    (void)window->show();
    return {};
  }
  shell::WindowConfig config;
  config.label = std::string(label);
  config.page = "index.html";
  config.title = std::string(title);
  config.width = width;
  config.height = height;
  config.x = x;
  config.y = y;
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.visible = false;  // the notice's page shows it once it is ready
  config.decorations = false;
  config.transparent = true;
  config.card_margin = 16;  // the notice card's margin and corners (notice.css)
  config.card_radius = 12;
  config.always_on_top = true;
  config.focus = false;
  config.skip_taskbar = true;
  config.visible_on_all_workspaces = true;
  // What it shows may be the only way left to reach something (a link only it can delete).
  config.remade_when_destroyed = true;
  if (auto made = app.create_window(config); !made) {
    return std::unexpected(fmt::format("cannot create the {} popover: {}", label, made.error()));
  }
  return {};
}

}  // namespace brimlow::desktop
