#pragma once
// Shortcut texts as the settings store them ("CmdOrCtrl+Shift+A", "Alt+F1", "Escape"), read into
// the key and modifiers the X server grabs. Pure: no display needed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brimlow::platform {

struct Modifiers {
  bool control = false;  // "CmdOrCtrl"
  bool shift = false;
  bool alt = false;
  bool super = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Accelerator {
  Modifiers modifiers;
  // The X keysym of the key (a value of <X11/keysymdef.h>).
  std::uint32_t keysym = 0;
  // For keys named by their place on the keyboard (letters, digits, punctuation), the XKB name
  // of that place ("AC01" for "A"): the shortcut follows the key, not the character a layout
  // puts on it. Empty for keys that every layout names alike.
  std::string_view position;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Modifier names and one key joined by "+", the key last; names compare without ASCII case.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace brimlow::platform
