#pragma once
// The check of a configured ffmpeg path, made before the settings take it.

#include <expected>
#include <string>
#include <string_view>

namespace brimlow::commands {

// The path's file name must be "ffmpeg" (any letter case, no extension or "exe"), the path
// absolute and the file existing and not a folder. Reads the file's metadata only.
std::expected<void, std::string> check_ffmpeg_path(std::string_view path);

}  // namespace brimlow::commands
