#pragma once
// Small file helpers of the settings area: system errors and paths as text, whole writes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brimlow::settings {

// The system's message for an errno value followed by " (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);

// The bytes as UTF-8 text: each byte that is not part of a UTF-8 character becomes U+FFFD, so
// the text can go into JSON.
std::string lossy_utf8(std::string_view bytes);
// The path as text, converted the same way.
std::string path_to_text(const std::filesystem::path& path);

// Writes every byte to `fd`, repeating interrupted and partial writes. Gives the error text
// when the system refuses or a write stores nothing.
std::optional<std::string> write_all(int fd, std::string_view bytes);

}  // namespace brimlow::settings
