#include "platform/known_folders/known_folders.hpp"

#include <glib.h>

namespace brimlow::platform {
namespace {

// GLib hands out paths it owns and keeps; a relative one is no folder we can rely on.
std::optional<std::filesystem::path> absolute_or_nothing(const gchar* text) {
  if (text == nullptr || text[0] != '/') return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> pictures_folder() {
  return absolute_or_nothing(g_get_user_special_dir(G_USER_DIRECTORY_PICTURES));
}

std::optional<std::filesystem::path> home_folder() { return absolute_or_nothing(g_get_home_dir()); }

}  // namespace brimlow::platform
