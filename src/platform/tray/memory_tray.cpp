/*
 * Keeps a tray icon as plain data: the image, tooltip and menu are stored as given, and every menu
 * change goes through TrayMenuModel, so this tray refuses the same ids, positions and separator
 * texts as the indicator. click stands in for a user's choice and calls the stored handler
 * directly, inside the call.
 */
#include "platform/tray/memory_tray.hpp"

#include <utility>

namespace brimlow::platform {

std::expected<std::unique_ptr<MemoryTrayIcon>, std::string> MemoryTrayIcon::make(
    TrayIconOptions options) {
  if (auto ok = check_tray_id(options.id); !ok) return std::unexpected(ok.error());
  std::unique_ptr<MemoryTrayIcon> icon(new MemoryTrayIcon());
  icon->id_ = std::move(options.id);
  icon->tooltip_ = std::move(options.tooltip);
  icon->on_menu_ = std::move(options.on_menu);
  if (options.icon) {
    // The pixels are copied into icon_ because the view's bytes live only for the call; a bad
    // image ends make before the menu is checked.
    if (auto ok = icon->set_icon(*options.icon); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = icon->model_.replace(std::move(options.menu)); !ok) {
    return std::unexpected(ok.error());
  }
  return icon;
}

TrayResult MemoryTrayIcon::set_icon(TrayImageView image) {
  if (auto ok = check_tray_image(image); !ok) return ok;
  icon_ = MemoryTrayImage{image.width, image.height, {image.rgba.begin(), image.rgba.end()}};
  return {};
}

TrayResult MemoryTrayIcon::set_tooltip(std::string_view text) {
  tooltip_ = std::string(text);
  return {};
}

TrayResult MemoryTrayIcon::set_menu(TrayMenu menu) { return model_.replace(std::move(menu)); }

TrayResult MemoryTrayIcon::insert_item(std::size_t position, TrayMenuEntry entry) {
  if (auto index = model_.insert(position, std::move(entry)); !index) {
    return std::unexpected(index.error());
  }
  return {};
}

TrayResult MemoryTrayIcon::remove_item(std::string_view id) {
  if (auto index = model_.remove(id); !index) return std::unexpected(index.error());
  return {};
}

TrayResult MemoryTrayIcon::set_item_text(std::string_view id, std::string_view text) {
  if (auto index = model_.set_text(id, text); !index) return std::unexpected(index.error());
  return {};
}

TrayResult MemoryTrayIcon::set_item_enabled(std::string_view id, ItemState state) {
  if (auto index = model_.set_enabled(id, state); !index) return std::unexpected(index.error());
  return {};
}

bool MemoryTrayIcon::click(std::string_view id) {
  const TrayMenuEntry* entry = model_.find(id);
  // Separators, disabled items and unknown ids return false without reaching the handler.
  if (!entry || entry->kind != TrayEntryKind::kItem || !entry->enabled) return false;
  const std::string chosen = entry->id;  // the handler may replace the menu
  // The handler runs synchronously here, not queued as in the indicator; an empty handler still
  // counts as a click.
  if (on_menu_) on_menu_(chosen);
  return true;
}

}  // namespace brimlow::platform
