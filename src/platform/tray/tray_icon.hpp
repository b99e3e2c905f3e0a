#pragma once
// The program's icon in the notification area: an image, a tooltip and a menu whose items the
// program names by id. Menu texts are shown exactly as given: no access-key markers ("&", "_").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/geometry.hpp"

namespace brimlow::platform {

enum class TrayEntryKind { kItem, kSeparator };
enum class ItemState { kEnabled, kDisabled };

// One line of a tray menu. Separators carry an id too, so that they can be removed by it.
struct TrayMenuEntry {
  TrayEntryKind kind = TrayEntryKind::kItem;
  std::string id;
  std::string text;
  bool enabled = true;

  static TrayMenuEntry item(std::string id, std::string text,
                            ItemState state = ItemState::kEnabled);
  static TrayMenuEntry separator(std::string id);
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

using TrayMenu = std::vector<TrayMenuEntry>;

// RGBA pixels, 4 bytes per pixel, rows top to bottom; the caller keeps them alive for the call.
struct TrayImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// Gets the id of the chosen item. Called on the main thread, never for a disabled item, and
// never from inside a call of the icon, so it may change the menu.
using TrayMenuHandler = std::function<void(const std::string& id)>;

struct TrayIconOptions {
  std::string id;  // letters, digits, "-" and "_"
  std::string tooltip;
  std::optional<TrayImageView> icon;  // none: an icon without an image
  TrayMenu menu;
  TrayMenuHandler on_menu;
};

using TrayResult = std::expected<void, std::string>;

// Ids are unique within the menu. Every call belongs on the main (GTK) thread; other threads go
// through the shell's run_on_main. Destroying the object removes the icon.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual const std::string& id() const = 0;
  virtual TrayResult set_icon(TrayImageView image) = 0;
  virtual TrayResult set_tooltip(std::string_view text) = 0;
  // Replaces every entry.
  virtual TrayResult set_menu(TrayMenu menu) = 0;
  // Position 0 puts the entry first; the current size appends it.
  virtual TrayResult insert_item(std::size_t position, TrayMenuEntry entry) = 0;
  virtual TrayResult remove_item(std::string_view id) = 0;
  virtual TrayResult set_item_text(std::string_view id, std::string_view text) = 0;
  virtual TrayResult set_item_enabled(std::string_view id, ItemState state) = 0;
  // The icon's place on the screen in physical pixels; none where the desktop does not tell.
  virtual std::optional<util::PhysicalRect> rectangle() const = 0;
};

// A StatusNotifierItem through libayatana-appindicator3; gtk_init must have run. Its images are
// PNG files in a private runtime folder. The desktop does not report where the icon sits, so
// `rectangle` is always none. An icon that the desktop's tray has not taken after a few seconds
// is offered again under its id with "-<n>" appended (a fault of the library, seen under load).
std::expected<std::unique_ptr<TrayIcon>, std::string> make_indicator_tray_icon(
    TrayIconOptions options);

}  // namespace brimlow::platform
