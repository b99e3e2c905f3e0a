#pragma once
// A tray icon that is only a record, for tests of the code that builds and changes the menus.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray/menu_model.hpp"
#include "platform/tray/tray_icon.hpp"

namespace brimlow::platform {

struct MemoryTrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const MemoryTrayImage&, const MemoryTrayImage&) = default;
};

class MemoryTrayIcon final : public TrayIcon {
 public:
  // Refuses what the indicator refuses (bad id, image or menu).
  static std::expected<std::unique_ptr<MemoryTrayIcon>, std::string> make(TrayIconOptions options);

  const std::string& id() const override { return id_; }
  TrayResult set_icon(TrayImageView image) override;
  TrayResult set_tooltip(std::string_view text) override;
  TrayResult set_menu(TrayMenu menu) override;
  TrayResult insert_item(std::size_t position, TrayMenuEntry entry) override;
  TrayResult remove_item(std::string_view id) override;
  TrayResult set_item_text(std::string_view id, std::string_view text) override;
  TrayResult set_item_enabled(std::string_view id, ItemState state) override;
  std::optional<util::PhysicalRect> rectangle() const override { return rectangle_; }

  const TrayMenu& menu() const { return model_.entries(); }
  const std::string& tooltip() const { return tooltip_; }
  const std::optional<MemoryTrayImage>& icon() const { return icon_; }
  void set_rectangle(std::optional<util::PhysicalRect> rectangle) { rectangle_ = rectangle; }
  // A user's click: calls the handler and returns true for an enabled item, else false.
  bool click(std::string_view id);

 private:
  MemoryTrayIcon() = default;

  std::string id_;
  std::string tooltip_;
  std::optional<MemoryTrayImage> icon_;
  std::optional<util::PhysicalRect> rectangle_;
  TrayMenuModel model_;
  TrayMenuHandler on_menu_;
};

}  // namespace brimlow::platform
