/*
 * Builds the text of an XDG autostart desktop entry from an AutostartEntry. quote_exec_argument
 * quotes each Exec argument that holds a reserved character, and the joined command is then
 * escaped as a desktop-file string by escape_string_value. The name is escaped the same way.
 * Either step can refuse its text, and desktop_entry_text passes that refusal on instead of
 * returning a partial entry.
 */
#include <glib.h>

#include <string_view>

#include "platform/autostart/autostart.hpp"

namespace brimlow::platform {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A desktop-file string value: backslash, line feed, tab and carriage return escaped; other
// control characters cannot be held.
std::expected<std::string, std::string> escape_string_value(std::string_view text) {
  // This check runs before the byte loop, so the bytes of multibyte sequences (0x80 and up) pass
  // the control-character test below unchanged.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::unexpected("the text is not valid UTF-8");
  }
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return std::unexpected("the text holds a control character");
        }
        out += c;
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view arg) {
  std::string out;
  // An empty argument gets quotes too, so it stays one argument ("") instead of vanishing; for
  // example, a b becomes "a b".
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // Inside quotes only these four are backslash-escaped, so say "$x" becomes "say \"\$x\"".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';  // a lone % would start a field code
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           std::span<const std::string> args) {
  std::string command = quote_exec_argument(program.native());
  for (const std::string& arg : args) command += ' ' + quote_exec_argument(arg);
  // This string escape runs after quoting, so each quoting backslash is doubled again (\$ is
  // written as \\$). A reader undoes the string escape first and the quoting second.
  auto value = escape_string_value(command);
  if (!value) {
    return std::unexpected(
        "the program's path or arguments cannot be written into a desktop entry: " + value.error());
  }
  return value;
}

std::expected<std::string, std::string> desktop_entry_text(const AutostartEntry& entry) {
  auto exec = desktop_exec_value(entry.program, entry.args);
  if (!exec) return std::unexpected(exec.error());
  auto name = escape_string_value(entry.name);
  if (!name) return std::unexpected("the program's name cannot be written into a desktop entry");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         *name +
         "\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n";
}

}  // namespace brimlow::platform
