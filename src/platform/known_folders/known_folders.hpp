#pragma once
// The user's well-known folders, from the XDG user directories.

#include <filesystem>
#include <optional>

namespace brimlow::platform {

// The user's Pictures folder (XDG_PICTURES_DIR); nothing when the user has none set up.
std::optional<std::filesystem::path> pictures_folder();

// The user's home folder; nothing when it cannot be found.
std::optional<std::filesystem::path> home_folder();

}  // namespace brimlow::platform
