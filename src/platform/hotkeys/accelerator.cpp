/*
 * Reads shortcut texts such as "CmdOrCtrl+Shift+A" into modifier flags and one Linux input key
 * code. parse_accelerator splits the text on '+' and offers each part to apply_modifier, then to
 * key_code. key_code tries single letters and digits, then F1 to F24, then the named-key table;
 * unknown_key_text words the refusal. Name matching ignores ASCII case, except the keypad check in
 * unknown_key_text.
 */
#include "platform/hotkeys/accelerator.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace brimlow::platform {
namespace {

struct KeyName {
  std::string_view name;
  std::uint16_t code;
};

// Every key name the settings page records beside letters, digits and F1-F24: the named keys
// and the keypad keys that exist on Linux keyboards.
constexpr std::array kNamedKeys = {
    KeyName{"Space", KEY_SPACE},
    KeyName{"Enter", KEY_ENTER},
    KeyName{"Escape", KEY_ESC},
    KeyName{"Backspace", KEY_BACKSPACE},
    KeyName{"Delete", KEY_DELETE},
    KeyName{"Tab", KEY_TAB},
    KeyName{"Home", KEY_HOME},
    KeyName{"End", KEY_END},
    KeyName{"PageUp", KEY_PAGEUP},
    KeyName{"PageDown", KEY_PAGEDOWN},
    KeyName{"Insert", KEY_INSERT},
    KeyName{"PrintScreen", KEY_SYSRQ},
    KeyName{"ScrollLock", KEY_SCROLLLOCK},
    KeyName{"Pause", KEY_PAUSE},
    KeyName{"ArrowUp", KEY_UP},
    KeyName{"ArrowDown", KEY_DOWN},
    KeyName{"ArrowLeft", KEY_LEFT},
    KeyName{"ArrowRight", KEY_RIGHT},
    KeyName{"Minus", KEY_MINUS},
    KeyName{"Equal", KEY_EQUAL},
    KeyName{"BracketLeft", KEY_LEFTBRACE},
    KeyName{"BracketRight", KEY_RIGHTBRACE},
    KeyName{"Semicolon", KEY_SEMICOLON},
    KeyName{"Quote", KEY_APOSTROPHE},
    KeyName{"Comma", KEY_COMMA},
    KeyName{"Period", KEY_DOT},
    KeyName{"Slash", KEY_SLASH},
    KeyName{"Backslash", KEY_BACKSLASH},
    KeyName{"Backquote", KEY_GRAVE},
    KeyName{"Numpad0", KEY_KP0},
    KeyName{"Numpad1", KEY_KP1},
    KeyName{"Numpad2", KEY_KP2},
    KeyName{"Numpad3", KEY_KP3},
    KeyName{"Numpad4", KEY_KP4},
    KeyName{"Numpad5", KEY_KP5},
    KeyName{"Numpad6", KEY_KP6},
    KeyName{"Numpad7", KEY_KP7},
    KeyName{"Numpad8", KEY_KP8},
    KeyName{"Numpad9", KEY_KP9},
    KeyName{"NumpadAdd", KEY_KPPLUS},
    KeyName{"NumpadSubtract", KEY_KPMINUS},
    KeyName{"NumpadMultiply", KEY_KPASTERISK},
    KeyName{"NumpadDivide", KEY_KPSLASH},
    KeyName{"NumpadDecimal", KEY_KPDOT},
    KeyName{"NumpadEnter", KEY_KPENTER},
    KeyName{"NumpadEqual", KEY_KPEQUAL},
    KeyName{"NumpadComma", KEY_KPCOMMA},
    KeyName{"NumpadParenLeft", KEY_KPLEFTPAREN},
    KeyName{"NumpadParenRight", KEY_KPRIGHTPAREN},
};

// Indexed by the letter's offset from 'a'. A table is needed because the input codes of the
// letters do not run in alphabetical order.
constexpr std::array<std::uint16_t, 26> kLetters = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Indexed by the digit's value. KEY_0 follows KEY_9 among the input codes, so a digit cannot
// simply be added to a base code.
constexpr std::array<std::uint16_t, 10> kDigits = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                   KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
// F1 sits at index 0. The input codes are not one block past F12, so each is listed.
constexpr std::array<std::uint16_t, 24> kFunctionKeys = {
    KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
    KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
    KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

using util::ascii_lower;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "1".."24" for F keys; nothing else (no signs, no leading zeros).
std::optional<int> small_number(std::string_view text, int max) {
  // At most two digits and no leading zero: "9" and "24" pass, while "09", "123" and "+5" fail. A
  // lone "0" passes as 0, and the caller refuses it.
  if (text.empty() || text.size() > 2) return std::nullopt;
  if (text.size() == 2 && text[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Callers pass a non-empty name, since name[0] is read. A single character is only ever a letter
// or a digit, so "F" alone is the F letter key.
std::optional<std::uint16_t> key_code(std::string_view name) {
  if (name.size() == 1) {
    char c = ascii_lower(name[0]);
    if (c >= 'a' && c <= 'z') return kLetters[static_cast<std::size_t>(c - 'a')];
    if (is_digit(c)) return kDigits[static_cast<std::size_t>(c - '0')];
    return std::nullopt;
  }
  // A failed F number, such as "F0", "F25" or "Foo", falls through to the named-key table instead
  // of failing here.
  if (ascii_lower(name[0]) == 'f') {
    if (auto n = small_number(name.substr(1), 24); n && *n >= 1) {
      return kFunctionKeys[static_cast<std::size_t>(*n - 1)];
    }
  }
  for (const KeyName& named : kNamedKeys) {
    if (util::equal_ignoring_ascii_case(name, named.name)) return named.code;
  }
  return std::nullopt;
}

// Gives whether the part was a modifier. A repeated modifier, as in "Shift+Shift+A", only sets the
// flag again, so it is accepted.
bool apply_modifier(std::string_view name, Modifiers& modifiers) {
  if (util::equal_ignoring_ascii_case(name, "CmdOrCtrl")) {
    modifiers.control = true;  // Linux has no Command key: the control key stands for both
  } else if (util::equal_ignoring_ascii_case(name, "Shift")) {
    modifiers.shift = true;
  } else if (util::equal_ignoring_ascii_case(name, "Alt")) {
    modifiers.alt = true;
  } else if (util::equal_ignoring_ascii_case(name, "Super")) {
    modifiers.super = true;
  } else {
    return false;
  }
  return true;
}

// The prefix test is case-sensitive. "numpadclear" therefore gets the general text, not the keypad
// wording.
std::string unknown_key_text(std::string_view name) {
  // The settings page keeps every keypad code a browser reports; a few (memory keys, "#" and
  // the like) have no place on Linux keyboards.
  constexpr std::string_view kNumpad = "Numpad";
  if (name.size() > kNumpad.size() && name.substr(0, kNumpad.size()) == kNumpad) {
    return fmt::format("the keypad key \"{}\" has no key code on Linux", name);
  }
  return fmt::format("\"{}\" is not a key or modifier name", name);
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::unexpected("the shortcut is empty");
  Accelerator accelerator;
  bool have_key = false;
  std::size_t start = 0;
  // `<=` lets the part after the last '+' be read. For "Alt+F1" the parts are "Alt", a modifier,
  // and "F1", the key KEY_F1; start then reaches 7, past the size of 6, and the loop ends. For
  // "A+", start reaches 2, equal to the size, and an empty part is read and refused.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) return std::unexpected("the shortcut has an empty part");
    if (apply_modifier(part, accelerator.modifiers)) {
      // Modifiers must come before the key, so "A+Shift" fails here once the key has been seen.
      if (have_key) return std::unexpected("the modifiers must come before the key");
      continue;
    }
    auto code = key_code(part);
    // An unknown name is reported before the duplicate-key check, so "A+Foo" names "Foo" while
    // "A+B" reports more than one key.
    if (!code) return std::unexpected(unknown_key_text(part));
    if (have_key) return std::unexpected("the shortcut names more than one key");
    accelerator.evdev_code = *code;
    have_key = true;
  }
  // Reached by a text made only of modifiers, such as "Shift+Alt".
  if (!have_key) return std::unexpected("the shortcut has no key");
  return accelerator;
}

}  // namespace brimlow::platform
