#include "desktop/tray_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brimlow::desktop {
namespace {

using platform::ItemState;
using platform::TrayMenu;
using platform::TrayMenuEntry;

TrayMenuEntry item(std::string_view id, std::string_view text,
                   ItemState state = ItemState::kEnabled) {
  return TrayMenuEntry::item(std::string(id), std::string(text), state);
}
TrayMenuEntry separator(std::string_view id) { return TrayMenuEntry::separator(std::string(id)); }

// The first text of the timer item is the timer at zero; the recording sets it anew each time.
constexpr std::string_view kTimerFirstText = "Recording 00:00";
constexpr std::string_view kMicFirstText = "Microphone off";

TrayMenu idle_menu() {
  return {
      item(kCaptureItem, "Capture Region"),
      item(kCaptureFullItem, "Capture Full Screen"),
      separator("idle_separator_1"),
      item(kRecordItem, "Record Region"),
      item(kRecordFullItem, "Record Full Screen"),
      separator("idle_separator_2"),
      item(kSettingsItem, "Settings\u2026"),
      separator("idle_separator_3"),
      item(kQuitItem, "Quit"),
  };
}

TrayMenu recording_menu() {
  return {
      item(kTimerItem, kTimerFirstText, ItemState::kDisabled),
      item(kMicItem, kMicFirstText, ItemState::kDisabled),
      separator("recording_separator_1"),
      // Tray texts are shown as given: one "&" is an ampersand.
      item(kStopCopyItem, "Stop & Copy to Clipboard"),
      item(kStopUploadItem, "Stop & Upload Link"),
      item(kStopRecordItem, "Stop"),
      item(kCancelRecordItem, "Cancel Recording"),
      separator("recording_separator_2"),
      item(kSettingsItem, "Settings\u2026"),
      separator("recording_separator_3"),
      item(kQuitItem, "Quit"),
  };
}

// Nothing to choose while the program quits.
TrayMenu quitting_menu() { return {item(kQuittingItem, kQuittingText, ItemState::kDisabled)}; }

std::optional<platform::TrayImageView> image_view(
    const std::shared_ptr<const platform::RgbaIcon>& image) {
  if (!image) return std::nullopt;
  return platform::TrayImageView{image->width, image->height, image->rgba};
}

bool same_ids(const TrayMenu& a, const TrayMenu& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TrayMenuEntry& x, const TrayMenuEntry& y) { return x.id == y.id; });
}

bool contains_id(const TrayMenu& menu, std::string_view id) {
  return std::any_of(menu.begin(), menu.end(), [&](const TrayMenuEntry& e) { return e.id == id; });
}

// Changes the icon's menu from `shown` to `wanted` entry by entry (so an open menu keeps its
// place), or replaces it whole when that does not lead there. Failures of single calls are
// ignored, as every tray change is best effort.
void apply_menu(platform::TrayIcon& icon, const TrayMenu& shown, const TrayMenu& wanted) {
  TrayMenu now = shown;
  bool in_step = true;
  for (std::size_t i = 0; i < now.size();) {
    if (contains_id(wanted, now[i].id)) {
      ++i;
      continue;
    }
    in_step = icon.remove_item(now[i].id).has_value() && in_step;
    now.erase(now.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (contains_id(now, wanted[i].id)) continue;
    const std::size_t at = std::min(i, now.size());
    in_step = icon.insert_item(at, wanted[i]).has_value() && in_step;
    now.insert(now.begin() + static_cast<std::ptrdiff_t>(at), wanted[i]);
  }
  if (!in_step || !same_ids(now, wanted)) {
    (void)icon.set_menu(wanted);
    return;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (now[i].text != wanted[i].text) (void)icon.set_item_text(wanted[i].id, wanted[i].text);
    if (now[i].enabled != wanted[i].enabled) {
      (void)icon.set_item_enabled(wanted[i].id,
                                  wanted[i].enabled ? ItemState::kEnabled : ItemState::kDisabled);
    }
  }
}

// Main thread: makes the icon show what TrayItems holds now, or the quitting look.
void apply_to_icon(shell::App& app, TrayItems& items) {
  items.sync_queued = false;
  TrayLook wanted;
  std::function<bool(shell::App&)> quitting;
  {
    std::lock_guard lock(items.mutex);
    quitting = items.handlers.quitting;
    wanted.menu_kind = items.shown_menu;
    wanted.menu = items.shown_menu == TrayMenuKind::kIdle ? items.idle_menu : items.recording_menu;
    wanted.tooltip = items.tooltip;
    wanted.image = items.image;
  }
  // Asked with the tray lock released. The finish of a recording under way switches the tray
  // back to idle meanwhile: the quitting look stays over it.
  if (quitting && quitting(app)) {
    wanted.menu_kind = TrayMenuKind::kQuitting;
    wanted.menu = quitting_menu();
    wanted.tooltip = std::string(kQuittingTooltip);
  }
  if (!items.icon) return;
  platform::TrayIcon& icon = *items.icon;
  if (wanted.menu_kind != items.on_icon.menu_kind) {
    (void)icon.set_menu(wanted.menu);
  } else if (wanted.menu != items.on_icon.menu) {
    apply_menu(icon, items.on_icon.menu, wanted.menu);
  }
  if (wanted.tooltip != items.on_icon.tooltip) (void)icon.set_tooltip(wanted.tooltip);
  if (wanted.image != items.on_icon.image) {
    if (auto view = image_view(wanted.image)) (void)icon.set_icon(*view);
  }
  items.on_icon = std::move(wanted);
}

}  // namespace

TrayEdit::~TrayEdit() {
  if (!lock_.owns_lock()) return;
  lock_.unlock();
  sync_tray_icon(*app_);
}

std::optional<TrayEdit> edit_tray(shell::App& app) {
  TrayItems* items = app.try_state<TrayItems>();
  if (!items) return std::nullopt;
  return std::optional<TrayEdit>(std::in_place, app, *items);
}

bool set_menu_item_text(TrayMenu& menu, std::string_view id, std::string text) {
  for (TrayMenuEntry& entry : menu) {
    if (entry.kind == platform::TrayEntryKind::kItem && entry.id == id) {
      entry.text = std::move(text);
      return true;
    }
  }
  return false;
}

void sync_tray_icon(shell::App& app) {
  TrayItems* items = app.try_state<TrayItems>();
  if (!items) return;
  // One queued sync covers every change made before it runs.
  if (items->sync_queued.exchange(true)) return;
  if (app.is_main_thread()) {
    apply_to_icon(app, *items);
  } else if (!app.post_to_main([app = &app, items] { apply_to_icon(*app, *items); })) {
    items->sync_queued = false;  // the loop has ended; nothing shows the icon any more
  }
}

std::string update_item_text(std::string_view version) {
  return fmt::format("Update to Brimlow {}\u2026", version);
}

std::string update_tooltip(std::string_view version) {
  return fmt::format("Brimlow \u2013 version {} available", version);
}

std::expected<void, std::string> build_tray(shell::App& app, TrayHandlers handlers) {
  platform::Services* services = app.try_state<platform::Services>();
  if (!services || !services->make_tray_icon) {
    return std::unexpected(std::string("no tray service"));
  }
  app.manage<TrayItems>();  // one registered before stays
  TrayItems& items = app.state<TrayItems>();
  {
    std::lock_guard lock(items.mutex);
    if (items.icon_exists) return {};
    items.update_item = item(kUpdateItem, update_item_text("?"));
    items.update_separator = separator(kUpdateSeparator);
    items.idle_menu = idle_menu();
    items.recording_menu = recording_menu();
    items.app_icon = services->app_icon;
    items.image = services->app_icon;
    items.tooltip = std::string(kTrayTooltip);
    items.handlers = std::move(handlers);
  }

  platform::TrayIconOptions options;
  options.id = std::string(kTrayIconId);
  {
    std::lock_guard lock(items.mutex);
    options.tooltip = items.tooltip;
    options.menu = items.idle_menu;
  }
  options.icon = image_view(items.app_icon);
  // The icon lives in the application's own state, so the handler cannot outlive the app.
  options.on_menu = [app = &app, &items](const std::string& id) {
    if (items.handlers.on_menu) items.handlers.on_menu(*app, id);
  };

  auto made = services->make_tray_icon(options);
  std::shared_ptr<const platform::RgbaIcon> shown_image = items.app_icon;
  if (!made && options.icon) {
    // An image the tray cannot show: the icon goes without one.
    options.icon.reset();
    shown_image.reset();
    made = services->make_tray_icon(options);
  }
  if (!made) return std::unexpected(made.error());

  items.icon = std::move(*made);
  items.on_icon = TrayLook{TrayMenuKind::kIdle, options.menu, options.tooltip, shown_image};
  {
    std::lock_guard lock(items.mutex);
    items.icon_exists = true;
    items.image = shown_image;
  }
  // Changes made while the icon was being created.
  sync_tray_icon(app);
  return {};
}

void set_tray_update(shell::App& app, const std::optional<std::string>& version) {
  std::function<bool(shell::App&)> is_recording;
  {
    auto edit = edit_tray(app);
    if (!edit) return;
    TrayItems& items = **edit;
    is_recording = items.handlers.is_recording;
    if (version) {
      items.update_item.text = update_item_text(*version);
      set_menu_item_text(items.idle_menu, kUpdateItem, items.update_item.text);
      if (!items.update_shown) {
        items.update_shown = true;
        items.idle_menu.insert(items.idle_menu.begin(), items.update_separator);
        items.idle_menu.insert(items.idle_menu.begin(), items.update_item);
      }
    } else if (items.update_shown) {
      items.update_shown = false;
      std::erase_if(items.idle_menu, [](const TrayMenuEntry& e) {
        return e.id == kUpdateItem || e.id == kUpdateSeparator;
      });
    }
  }
  // The tooltip is the recording's own while one runs; the recording is asked with the tray lock
  // released.
  if (is_recording && is_recording(app)) return;
  auto edit = edit_tray(app);
  if (!edit || !(*edit)->icon_exists) return;
  (*edit)->tooltip = version ? update_tooltip(*version) : std::string(kTrayTooltip);
}

std::optional<util::PhysicalRect> tray_icon_rectangle(shell::App& app) {
  TrayItems* items = app.try_state<TrayItems>();
  if (!items) return std::nullopt;
  std::optional<util::PhysicalRect> rect;
  app.run_on_main([&] {
    if (items->icon) rect = items->icon->rectangle();
  });
  return rect;
}

void remove_tray_icon(shell::App& app) {
  TrayItems* items = app.try_state<TrayItems>();
  if (!items) return;
  {
    std::lock_guard lock(items->mutex);
    items->icon_exists = false;
  }
  items->icon.reset();
}

}  // namespace brimlow::desktop
