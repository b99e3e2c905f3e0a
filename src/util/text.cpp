/*
 * Decodes UTF-8 and builds on it for trimming, quoting, control escaping and lossy conversion.
 * decode_at validates one sequence, and callers treat any byte it rejects as a single unit.
 * append_escaped is the one escape table for quote, quote_char and escape_control. It re-encodes
 * kept characters as UTF-8.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace brimlow::util {
namespace {

using Decoded = Utf8Char;

// Precondition: pos < s.size(). decode_utf8 checks it for outside callers.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Decoded{b0, 1};
  // The lead byte sets the length: C0–DF two, E0–EF three, F0–F4 four. Continuation bytes 80–BF
  // give 0 and are rejected.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || pos + len > s.size()) return std::nullopt;
  // Keeps the lead byte's payload bits: mask 1F for length 2, 0F for 3, 07 for 4.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past U+10FFFF.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return Decoded{c, len};
}

// Length of the UTF-8 sequence that ends at `end` (exclusive), when it is valid.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end) {
  // Walks back over up to three continuation bytes to the lead byte. For "é" (C3 A9) with end 2,
  // len 1 finds A9 and len 2 finds lead C3.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if ((b & 0xC0) == 0x80) continue;
    auto d = decode_at(s, end - len);
    // The forward decode must end exactly at end. A lead belonging to a longer or shorter sequence
    // fails, and trim stops there.
    if (d && d->length == len) return d;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return decode_at(text, pos);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_unicode_white_space(d->c)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  // end > begin stops the backward scan at the front's stopping point, so all-white text becomes
  // empty.
  while (end > begin) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_white_space(d->c)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

namespace {

void append_escaped(std::string& out, char32_t c, char quote_mark) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // escape_control passes '\0' as the quote mark. Code point 0 is already handled above, so it
  // never matches.
  if (c == static_cast<char32_t>(quote_mark)) {
    out += '\\';
    out += quote_mark;
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // c came from decode_at, so it is a valid scalar and these branches produce valid UTF-8.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto d = decode_at(text, pos)) {
      append_escaped(out, d->c, '"');
      pos += d->length;
    } else {
      // A stray byte cannot be shown as itself: name it.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
    }
  }
  out += '"';
  return out;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    const bool control = d->c < 0x20 || (d->c >= 0x7F && d->c <= 0x9F);
    if (control) {
      append_escaped(out, d->c, '\0');
    } else {
      out.append(text.substr(pos, d->length));
    }
    pos += d->length;
  }
  return out;
}

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (auto c = decode_utf8(bytes, pos)) {
      text.append(bytes.substr(pos, c->length));
      pos += c->length;
    } else {
      // The UTF-8 encoding of U+FFFD. Each rejected byte gets one replacement.
      text += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return text;
}

// native() gives the path's raw bytes, so non-UTF-8 file names still become text.
std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace brimlow::util
