/*
 * Checks and edits the entry list that every tray keeps. replace validates a whole menu before
 * swapping it in, while insert, remove, set_text and set_enabled find entries by id and return the
 * index they touched, which the indicator uses to keep its widget list in step. check_tray_id and
 * check_tray_image are standalone checks used by both trays.
 */
#include "platform/tray/menu_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace brimlow::platform {

TrayMenuEntry TrayMenuEntry::item(std::string id, std::string text, ItemState state) {
  return {TrayEntryKind::kItem, std::move(id), std::move(text), state == ItemState::kEnabled};
}

TrayMenuEntry TrayMenuEntry::separator(std::string id) {
  // A separator always starts with empty text, which check_entry requires of it.
  return {TrayEntryKind::kSeparator, std::move(id), {}, true};
}

namespace {

std::expected<void, std::string> check_entry(const TrayMenuEntry& entry) {
  if (entry.id.empty()) return std::unexpected("a tray menu entry needs an id");
  if (entry.kind == TrayEntryKind::kSeparator && !entry.text.empty()) {
    return std::unexpected(fmt::format("the tray separator \"{}\" cannot have a text", entry.id));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_tray_id(std::string_view id) {
  // Only ASCII letters and digits pass; no byte of a multibyte UTF-8 character falls in these
  // ranges, so non-ASCII ids are refused.
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  // An empty id passes all_of, so emptiness is tested separately; "tray-1" passes, "tray 1" fails
  // on the space.
  if (id.empty() || id.size() > 64 || !plain) {
    return std::unexpected("a tray icon id takes 1 to 64 letters, digits, \"-\" or \"_\"");
  }
  return {};
}

std::expected<void, std::string> check_tray_image(const TrayImageView& image) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxTrayImageSide ||
      image.height > kMaxTrayImageSide) {
    return std::unexpected(
        fmt::format("a tray image of {} x {} pixels is not supported", image.width, image.height));
  }
  // For a 16 x 16 image the span must hold exactly 16 x 16 x 4 = 1024 bytes; fewer or more are
  // refused.
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(
        fmt::format("a tray image of {} x {} pixels needs {} bytes, not {}", image.width,
                    image.height, std::size_t{image.width} * image.height * 4, image.rgba.size()));
  }
  return {};
}

std::expected<void, std::string> TrayMenuModel::replace(TrayMenu menu) {
  // The set holds views into menu's own strings; entries_ is assigned only after every entry
  // passed, so a refused menu leaves the current one untouched.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : menu) {
    if (auto ok = check_entry(entry); !ok) return ok;
    if (!seen.insert(entry.id).second) {
      return std::unexpected(fmt::format("the tray menu has the id \"{}\" twice", entry.id));
    }
  }
  entries_ = std::move(menu);
  return {};
}

std::expected<std::size_t, std::string> TrayMenuModel::insert(std::size_t position,
                                                              TrayMenuEntry entry) {
  if (auto ok = check_entry(entry); !ok) return std::unexpected(ok.error());
  // A position equal to the size appends: with 3 entries, position 3 adds a fourth and position 4
  // is refused.
  if (find(entry.id)) {
    return std::unexpected(fmt::format("the tray menu already has the id \"{}\"", entry.id));
  }
  if (position > entries_.size()) {
    return std::unexpected(fmt::format("position {} is past the end of the tray menu ({} entries)",
                                       position, entries_.size()));
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
  return position;
}

std::expected<std::size_t, std::string> TrayMenuModel::remove(std::string_view id) {
  auto index = index_of(id);
  // Later entries shift down by one; the returned index is where the removed entry was, so the
  // indicator destroys the widget at that same place.
  if (index) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*index));
  return index;
}

std::expected<std::size_t, std::string> TrayMenuModel::set_text(std::string_view id,
                                                                std::string_view text) {
  auto index = index_of(id);
  if (!index) return index;
  auto& entry = entries_[*index];
  if (entry.kind == TrayEntryKind::kSeparator) {
    return std::unexpected(fmt::format("the tray separator \"{}\" cannot have a text", id));
  }
  entry.text = std::string(text);
  return index;
}

std::expected<std::size_t, std::string> TrayMenuModel::set_enabled(std::string_view id,
                                                                   ItemState state) {
  auto index = index_of(id);
  // There is no kind check here, so a separator's flag can be set too.
  if (index) entries_[*index].enabled = state == ItemState::kEnabled;
  return index;
}

const TrayMenuEntry* TrayMenuModel::find(std::string_view id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const TrayMenuEntry& e) { return e.id == id; });
  // The pointer goes into entries_ and any later change can invalidate it, which is why click
  // copies the id before calling the handler.
  return it == entries_.end() ? nullptr : &*it;
}

std::expected<std::size_t, std::string> TrayMenuModel::index_of(std::string_view id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Ids are unique, so the first match is the only one.
    if (entries_[i].id == id) return i;
  }
  return std::unexpected(fmt::format("the tray menu has no entry \"{}\"", id));
}

}  // namespace brimlow::platform
