#pragma once
// Where saved images and recordings go, and their collision-free names.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace brimlow::settings {

// The trimmed `saveDir` setting when it holds more than white space, else the default save
// folder. Never creates the folder.
std::filesystem::path save_folder(shell::App& app);

// Pictures/Screenshots, else ~/Screenshots, else the relative "Screenshots". Never creates it.
std::filesystem::path default_save_folder(shell::App& app);

// The local time now as "YYYY-MM-DD_HH-MM-SS".
std::string file_timestamp();
// The same for a given moment (UTC when the local time cannot be had).
std::string file_timestamp_at(std::time_t when);

// Creates a new file "{prefix}_{timestamp}.{extension}" in `folder` (then "_2" up to "_1000"
// before the extension when the name is taken), creating the folder first, and writes `bytes`
// into it durably: the file gets its name only once the bytes are whole on the disk. Never
// replaces an existing file; a failed write leaves nothing behind.
std::expected<std::filesystem::path, std::string> write_unique_file(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view extension,
    std::span<const std::uint8_t> bytes);
// The same with a given timestamp in place of the current one.
std::expected<std::filesystem::path, std::string> write_unique_file_at(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view extension,
    std::span<const std::uint8_t> bytes, std::string_view timestamp);

}  // namespace brimlow::settings
