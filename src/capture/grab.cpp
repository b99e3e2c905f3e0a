#include "capture/grab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>

#include "capture/capture.hpp"
#include "capture/internal.hpp"
#include "capture/monitor_regions.hpp"
#include "util/thread.hpp"

namespace brimlow::capture {
namespace {

// How long a grab waits at most for the overlays of the session before to leave the screen: a
// loaded window manager takes tens of milliseconds.
constexpr auto kMostOverlaySettle = std::chrono::milliseconds(500);

}  // namespace

std::expected<std::vector<MonitorInfo>, std::string> list_monitor_infos(shell::App& app) {
  auto& source = detail::services(app).monitors;
  if (!source) return std::unexpected("cannot list monitors: no monitor source");
  auto listed = source->list_monitors();
  if (!listed) return std::unexpected(fmt::format("cannot list monitors: {}", listed.error()));
  if (listed->empty()) return std::unexpected("no monitors found");
  std::vector<MonitorInfo> infos;
  infos.reserve(listed->size());
  for (const platform::ScreenMonitor& monitor : *listed) {
    infos.push_back(monitor_info_from_screen(monitor));
  }
  return infos;
}

std::expected<MonitorCapture, std::string> capture_monitor(shell::App& app,
                                                           const MonitorInfo& info) {
  platform::Services& services = detail::services(app);
  if (!services.monitors || !services.screen) {
    return std::unexpected(fmt::format("cannot capture monitor {}: no screen grabber", info.id));
  }
  // The display mode may have changed since the listing: grab what is there now.
  auto listed = services.monitors->list_monitors();
  if (!listed) return std::unexpected(listed.error());
  auto found = std::find_if(listed->begin(), listed->end(),
                            [&](const platform::ScreenMonitor& m) { return m.id == info.id; });
  if (found == listed->end())
    return std::unexpected(fmt::format("monitor {} disappeared", info.id));

  const util::PhysicalRect rect = found->rect;
  auto grab = services.screen->grab(rect.x, rect.y, rect.width, rect.height);
  if (!grab) {
    return std::unexpected(fmt::format("cannot capture monitor {}: {}", info.id, grab.error()));
  }
  if (!grab->bgrx || grab->width == 0 || grab->height == 0 ||
      grab->bgrx_stride < std::size_t{grab->width} * 4) {
    return std::unexpected(fmt::format("cannot capture monitor {}: Get RGBA data failed", info.id));
  }
  MonitorCapture capture;
  capture.info = info;
  capture.image = FrozenImage{grab->width, grab->height, std::move(grab->bgrx_owner), grab->bgrx,
                              grab->bgrx_stride};
  return capture;
}

namespace {

using GrabResult = std::expected<MonitorCapture, std::string>;

// A grab runs on a thread of its own: what it throws must come back as its monitor's failure,
// not end the program.
GrabResult guarded_capture(shell::App& app, const MonitorInfo& info) {
  try {
    return capture_monitor(app, info);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        fmt::format("cannot capture monitor {}: not enough memory for its image", info.id));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("cannot capture monitor {}: {}", info.id, error.what()));
  } catch (...) {
    return std::unexpected(
        fmt::format("cannot capture monitor {}: the grab failed with an unknown error", info.id));
  }
}

}  // namespace

std::expected<std::vector<MonitorCapture>, std::string> capture_all_monitors(shell::App& app) {
  // An overlay of the session before may still be on the screen in its window manager's frame.
  app.settle_hidden_windows(kMostOverlaySettle);
  auto infos = list_monitor_infos(app);
  if (!infos) return std::unexpected(infos.error());

  // Every part has run when run_parts returns, so every slot holds its monitor's result.
  std::vector<GrabResult> results(infos->size(), std::unexpected(std::string()));
  util::run_parts(infos->size(),
                  [&](std::size_t i) { results[i] = guarded_capture(app, (*infos)[i]); });

  std::vector<MonitorCapture> captures;
  captures.reserve(results.size());
  for (auto& result : results) {
    if (!result) return std::unexpected(std::move(result.error()));
    captures.push_back(std::move(*result));
  }
  return captures;
}

}  // namespace brimlow::capture
