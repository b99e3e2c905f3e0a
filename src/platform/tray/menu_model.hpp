#pragma once
// The entries of a tray menu and the checks every tray keeps: unique ids, valid positions, no
// text on separators. The indicator mirrors it into GTK; the memory tray is just this.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/tray/tray_icon.hpp"

namespace brimlow::platform {

class TrayMenuModel {
 public:
  // Each change returns the index of the entry it touched.
  std::expected<void, std::string> replace(TrayMenu menu);
  std::expected<std::size_t, std::string> insert(std::size_t position, TrayMenuEntry entry);
  std::expected<std::size_t, std::string> remove(std::string_view id);
  std::expected<std::size_t, std::string> set_text(std::string_view id, std::string_view text);
  std::expected<std::size_t, std::string> set_enabled(std::string_view id, ItemState state);

  const TrayMenu& entries() const { return entries_; }
  const TrayMenuEntry* find(std::string_view id) const;

 private:
  std::expected<std::size_t, std::string> index_of(std::string_view id) const;
  TrayMenu entries_;
};

// Tray ids end up in file names and bus paths: letters, digits, "-" and "_" only.
std::expected<void, std::string> check_tray_id(std::string_view id);

// Sides of 1 to kMaxTrayImageSide pixels and exactly width x height x 4 bytes.
inline constexpr std::uint32_t kMaxTrayImageSide = 1024;
std::expected<void, std::string> check_tray_image(const TrayImageView& image);

}  // namespace brimlow::platform
