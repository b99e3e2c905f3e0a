#include "platform/hotkeys/accelerator.hpp"

#include "util/text.hpp"

#include <X11/keysym.h>

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace brimlow::platform {
namespace {

struct KeyName {
  std::string_view name;
  std::uint32_t keysym;
  std::string_view position;
};

// The named keys the settings page records, beside letters, digits, F1-F24 and the keypad.
constexpr std::array kNamedKeys = {
    KeyName{"Space", XK_space, ""},
    KeyName{"Enter", XK_Return, ""},
    KeyName{"Escape", XK_Escape, ""},
    KeyName{"Backspace", XK_BackSpace, ""},
    KeyName{"Delete", XK_Delete, ""},
    KeyName{"Tab", XK_Tab, ""},
    KeyName{"Home", XK_Home, ""},
    KeyName{"End", XK_End, ""},
    KeyName{"PageUp", XK_Page_Up, ""},
    KeyName{"PageDown", XK_Page_Down, ""},
    KeyName{"Insert", XK_Insert, ""},
    KeyName{"PrintScreen", XK_Print, ""},
    KeyName{"ScrollLock", XK_Scroll_Lock, ""},
    KeyName{"Pause", XK_Pause, ""},
    KeyName{"ArrowUp", XK_Up, ""},
    KeyName{"ArrowDown", XK_Down, ""},
    KeyName{"ArrowLeft", XK_Left, ""},
    KeyName{"ArrowRight", XK_Right, ""},
    KeyName{"Minus", XK_minus, "AE11"},
    KeyName{"Equal", XK_equal, "AE12"},
    KeyName{"BracketLeft", XK_bracketleft, "AD11"},
    KeyName{"BracketRight", XK_bracketright, "AD12"},
    KeyName{"Semicolon", XK_semicolon, "AC10"},
    KeyName{"Quote", XK_apostrophe, "AC11"},
    KeyName{"Comma", XK_comma, "AB08"},
    KeyName{"Period", XK_period, "AB09"},
    KeyName{"Slash", XK_slash, "AB10"},
    KeyName{"Backslash", XK_backslash, "BKSL"},
    KeyName{"Backquote", XK_grave, "TLDE"},
    KeyName{"NumpadAdd", XK_KP_Add, ""},
    KeyName{"NumpadSubtract", XK_KP_Subtract, ""},
    KeyName{"NumpadMultiply", XK_KP_Multiply, ""},
    KeyName{"NumpadDivide", XK_KP_Divide, ""},
    KeyName{"NumpadDecimal", XK_KP_Decimal, ""},
    KeyName{"NumpadEnter", XK_KP_Enter, ""},
    KeyName{"NumpadEqual", XK_KP_Equal, ""},
    KeyName{"NumpadComma", XK_KP_Separator, ""},
};

// XKB place names of the letter keys A-Z and the digit keys 0-9.
constexpr std::array<std::string_view, 26> kLetterPositions = {
    "AC01", "AB05", "AB03", "AC03", "AD03", "AC04", "AC05", "AC06", "AD08",
    "AC07", "AC08", "AC09", "AB07", "AB06", "AD09", "AD10", "AD01", "AD04",
    "AC02", "AD05", "AD07", "AB04", "AD02", "AB02", "AD06", "AB01"};
constexpr std::array<std::string_view, 10> kDigitPositions = {
    "AE10", "AE01", "AE02", "AE03", "AE04", "AE05", "AE06", "AE07", "AE08", "AE09"};

using util::ascii_lower;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "1".."24" for F keys, "0".."9" for the keypad; nothing else (no signs, no leading zeros).
std::optional<int> small_number(std::string_view text, int max) {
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

std::optional<Accelerator> key_from_name(std::string_view name) {
  Accelerator key;
  if (name.size() == 1) {
    char c = ascii_lower(name[0]);
    if (c >= 'a' && c <= 'z') {
      key.keysym = XK_a + static_cast<std::uint32_t>(c - 'a');
      key.position = kLetterPositions[static_cast<std::size_t>(c - 'a')];
      return key;
    }
    if (is_digit(c)) {
      key.keysym = XK_0 + static_cast<std::uint32_t>(c - '0');
      key.position = kDigitPositions[static_cast<std::size_t>(c - '0')];
      return key;
    }
    return std::nullopt;
  }
  if (ascii_lower(name[0]) == 'f') {
    if (auto n = small_number(name.substr(1), 24); n && *n >= 1) {
      key.keysym = XK_F1 + static_cast<std::uint32_t>(*n - 1);
      return key;
    }
  }
  constexpr std::string_view kNumpad = "Numpad";
  if (name.size() == kNumpad.size() + 1 && util::equal_ignoring_ascii_case(name.substr(0, kNumpad.size()), kNumpad)) {
    if (auto n = small_number(name.substr(kNumpad.size()), 9)) {
      key.keysym = XK_KP_0 + static_cast<std::uint32_t>(*n);
      return key;
    }
  }
  for (const KeyName& named : kNamedKeys) {
    if (util::equal_ignoring_ascii_case(name, named.name)) {
      key.keysym = named.keysym;
      key.position = named.position;
      return key;
    }
  }
  return std::nullopt;
}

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

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::unexpected("the shortcut is empty");
  Modifiers modifiers;
  std::optional<Accelerator> key;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) return std::unexpected("the shortcut has an empty part");
    if (apply_modifier(part, modifiers)) {
      if (key) return std::unexpected("the modifiers must come before the key");
      continue;
    }
    auto named = key_from_name(part);
    if (!named) return std::unexpected(fmt::format("\"{}\" is not a key or modifier name", part));
    if (key) return std::unexpected("the shortcut names more than one key");
    key = *named;
  }
  if (!key) return std::unexpected("the shortcut has no key");
  key->modifiers = modifiers;
  return *key;
}

}  // namespace brimlow::platform
