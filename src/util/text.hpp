#pragma once
// Small text helpers shared by the areas: Unicode white space and quoting for messages.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow::util {

struct Utf8Char {
  char32_t c;
  std::size_t length;  // bytes
};

// The UTF-8 scalar that starts at byte `pos`; nothing for an invalid or truncated sequence.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// "A"-"Z" as "a"-"z"; every other byte unchanged.
char ascii_lower(char c);
// Same length and the same bytes once A-Z are read as a-z; nothing else is folded.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end. Invalid UTF-8 is left in place.
std::string_view trim(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped
// ("\n", "\t", "\r", "\0", others as "\u{1b}"), for quoting outside input in messages.
std::string quote(std::string_view text);

// One character in single quotes, escaped the same way ('x', '\0', '\'').
std::string quote_char(char32_t c);

// The text with its control characters escaped as `quote` escapes them ("\n", "\u{1b}") and bytes
// that are not UTF-8 as "\x9b"; everything else, backslashes and quotes included, stays as it is.
// For outside texts (environment, pages) written into one line of standard error, so that they can
// neither start a line of their own nor reach the terminal as a control sequence.
std::string escape_control(std::string_view text);

// The bytes as UTF-8 text: each byte that is not part of a UTF-8 character becomes U+FFFD, so
// the text can go into JSON.
std::string lossy_utf8(std::string_view bytes);
// The path as text, converted the same way.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace brimlow::util
