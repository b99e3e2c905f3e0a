// Upload completion and the share notice: the time bound, the clipboard, the pending outcome and
// the "share" window beside the control that asked, or near the tray icon.

#include <fmt/format.h>

#include <algorithm>

#include "desktop/popups.hpp"
#include "platform/monitors/monitors.hpp"
#include "platform/services.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::share {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson outcome_json(const std::expected<SharedLink, ShareError>& result,
                         std::uint32_t retention_days) {
  OrderedJson outcome;
  if (result) {
    outcome["kind"] = "shared";
    outcome["link"] = share_link_view(*result);
    outcome["retentionDays"] = retention_days;
    if (result->not_kept) outcome["historyError"] = *result->not_kept;
  } else {
    outcome["kind"] = "failed";
    outcome["error"] = share_error_to_json(result.error());
  }
  return outcome;
}

std::uint32_t cached_retention_days(ShareState& state) {
  std::lock_guard lock(state.limits_mutex);
  return state.limits ? state.limits->second.retention_days : 0;
}

util::LogicalRect logical_work_area(const platform::ScreenMonitor& m) {
  const double s = util::usable_scale(m.scale);
  return {m.work_area.x / s, m.work_area.y / s, m.work_area.width / s, m.work_area.height / s};
}

// The work area of the monitor holding the anchor's centre, else the primary monitor's.
util::LogicalRect anchor_work_area(shell::App& app, const util::Anchor& anchor) {
  constexpr util::LogicalRect kUnbounded{0, 0, 1e12, 1e12};
  std::vector<platform::ScreenMonitor> monitors;
  if (auto* services = app.try_state<platform::Services>(); services && services->monitors) {
    if (auto listed = services->monitors->list_monitors()) monitors = std::move(*listed);
  }
  const double cx = anchor.x + anchor.width / 2;
  const double cy = anchor.y + anchor.height / 2;
  for (const platform::ScreenMonitor& m : monitors) {
    const double s = util::usable_scale(m.scale);
    const double left = m.rect.x / s;
    const double top = m.rect.y / s;
    if (cx >= left && cx < left + m.rect.width / s && cy >= top && cy < top + m.rect.height / s) {
      return logical_work_area(m);
    }
  }
  for (const platform::ScreenMonitor& m : monitors) {
    const std::int64_t right = std::int64_t{m.rect.x} + m.rect.width;
    const std::int64_t bottom = std::int64_t{m.rect.y} + m.rect.height;
    if (m.rect.x <= 0 && 0 < right && m.rect.y <= 0 && 0 < bottom) return logical_work_area(m);
  }
  for (const platform::ScreenMonitor& m : monitors) {
    if (m.primary) return logical_work_area(m);
  }
  return kUnbounded;
}

// Where the notice goes: next to the anchor of its latest outcome within that anchor's monitor,
// or next to the tray icon.
desktop::PopoverSpot notice_spot(shell::App& app, const std::optional<util::Anchor>& anchor) {
  if (anchor) return {*anchor, anchor_work_area(app, *anchor)};
  return desktop::tray_spot(app, kNoticeWidth);
}

void open_notice(shell::App& app, const desktop::PopoverFrame& frame) {
  if (auto opened = desktop::open_popover(app, "share", "Brimlow share", kNoticeWidth, frame.height,
                                          frame.at.x, frame.at.y);
      !opened) {
    util::write_diagnostic("[share] ", opened.error());
  }
}

}  // namespace

std::expected<SharedLink, ShareError> upload_with_time_limit(shell::AppHandle app,
                                                             const UploadRequest& request,
                                                             std::chrono::milliseconds bound) {
  const std::string label = server_label(settings::settings_snapshot(*app).upload_server);
  const Deadline deadline = Deadline::after(bound);
  auto result = upload_to_share_server(app, request, deadline);
  if (!result && deadline.passed()) {
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(bound).count();
    return std::unexpected(ShareError{
        .code = "network",
        .message = fmt::format("The upload to {} took longer than {}; it was given up on.", label,
                               fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s"))});
  }
  return result;
}

std::expected<nlohmann::ordered_json, ShareError> finish_upload(
    shell::App& app, const std::expected<SharedLink, ShareError>& result,
    std::optional<util::Anchor> anchor) {
  std::uint32_t retention_days = 0;
  if (!result) {
    util::write_diagnostic("[share] ",
                           fmt::format("{}: {}", result.error().code, result.error().message));
  } else {
    if (auto copied = copy_text_to_clipboard(app, result->share_url); !copied) {
      util::write_diagnostic("[share] ", copied.error());
    }
    retention_days = cached_retention_days(app.state<ShareState>());
  }
  std::optional<SharedLink> unkept;
  if (result && result->not_kept) unkept = *result;
  const bool holds_unkept = set_share_outcome(app, outcome_json(result, retention_days), unkept);

  // Its base size, or while it holds links the height it had for them, so that a notice on view
  // does not shrink first; the page then asks for what it needs to show every link it holds.
  double height = holds_unkept ? kUnkeptNoticeHeight : kNoticeHeight;
  {
    auto& state = app.state<ShareState>();
    std::lock_guard lock(state.placement_mutex);
    if (holds_unkept) height = std::max(height, state.notice_height);
    state.notice_anchor = anchor;
    state.notice_height = height;
  }
  const double least = holds_unkept ? kUnkeptNoticeHeight : kNoticeHeight;
  open_notice(app, desktop::fit_popover(notice_spot(app, anchor), kNoticeWidth, height, least));
  if (!result) return std::unexpected(result.error());
  return share_link_view(*result);
}

void fit_share_notice(shell::App& app, double wanted) {
  auto& state = app.state<ShareState>();
  auto window = app.get_window("share");
  if (!window) return;
  std::optional<util::Anchor> anchor;
  {
    std::lock_guard lock(state.placement_mutex);
    anchor = state.notice_anchor;
  }
  const desktop::PopoverSpot spot = notice_spot(app, anchor);
  // Nothing held: its texts scroll within the base size, as a kept link's notice always has.
  const desktop::PopoverFrame frame =
      holds_unkept_links(app) ? desktop::fit_popover(spot, kNoticeWidth, wanted, kUnkeptNoticeHeight)
                         : desktop::fit_popover(spot, kNoticeWidth, kNoticeHeight, kNoticeHeight);
  {
    std::lock_guard lock(state.placement_mutex);
    state.notice_height = frame.height;
  }
  util::debug_line(fmt::format("share notice: fitted to {} for {}", frame.height, wanted));
  // Shown or hidden as it was: a page that measures before it is ready, or as it is closed, does
  // not show it.
  (void)window->set_size({kNoticeWidth, frame.height});
  (void)window->set_position({frame.at.x, frame.at.y});
}

void show_remade_share_notice(shell::App& app) {
  auto& state = app.state<ShareState>();
  const std::size_t held = [&] {
    std::lock_guard lock(state.notice_mutex);
    return state.unkept_links.size();
  }();
  // Hidden, it waits for the next notice, which shows it again.
  if (held == 0) return;
  std::optional<util::Anchor> anchor;
  double height = kUnkeptNoticeHeight;
  {
    std::lock_guard lock(state.placement_mutex);
    anchor = state.notice_anchor;
    height = std::max(state.notice_height, kUnkeptNoticeHeight);
  }
  util::write_diagnostic(
      "[share] ", fmt::format("another program destroyed the notice's window while it alone could "
                              "delete {} {}: it shows again",
                              held, held == 1 ? "link" : "links"));
  open_notice(app, desktop::fit_popover(notice_spot(app, anchor), kNoticeWidth, height, height));
}

}  // namespace brimlow::share
