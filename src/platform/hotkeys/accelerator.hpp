#pragma once
// Shortcut texts as the settings store them ("CmdOrCtrl+Shift+A", "Alt+F1", "Escape"), read into
// the key and modifiers the X server grabs. Pure: no display needed.
//
// Key names are places on the keyboard, not characters: the settings page records a key press by
// its physical code, so "A" means the key where US keyboards print A, whatever the layout types
// there. Each name maps to the Linux input code of that place; X servers fed by evdev number
// their keys with that code plus 8, and web views derive the page's code from the same number.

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
  // The Linux input event code of the key's place (KEY_A, KEY_F9, ...).
  std::uint16_t evdev_code = 0;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// X key codes are the evdev codes shifted by 8 (the xf86-input-evdev and Xwayland convention).
constexpr unsigned kEvdevToXKeycode = 8;
constexpr unsigned x_keycode(const Accelerator& accelerator) {
  return accelerator.evdev_code + kEvdevToXKeycode;
}

// Modifier names and one key joined by "+", the key last; names compare without ASCII case.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace brimlow::platform
