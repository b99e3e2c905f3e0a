/*
 * Turns system error codes and raw path bytes into text for settings messages, and writes a buffer
 * to a descriptor until every byte is stored. lossy_utf8 walks the bytes with decode_utf8. It
 * copies each valid character whole and puts one replacement character in place of each byte it
 * cannot decode.
 */
#include "settings/file_io.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.hpp"

namespace brimlow::settings {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (auto c = util::decode_utf8(bytes, pos)) {
      text.append(bytes.substr(pos, c->length));
      pos += c->length;
    } else {
      // Appends the UTF-8 form of U+FFFD and moves on by a single byte, so a broken three-byte
      // sequence can yield up to three replacements.
      text += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return text;
}

std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A write interrupted by a signal is retried with the same remaining bytes.
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    // A zero-byte write would repeat forever, so it is reported as an error.
    if (written == 0) return std::string("the write stored no bytes");
    // On a partial write, the stored prefix is dropped and the loop writes the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

}  // namespace brimlow::settings
