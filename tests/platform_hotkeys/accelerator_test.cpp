/*
 * Checks parse_accelerator on shortcut texts: an accepted text yields a set of modifiers plus a
 * key, which x_keycode maps to an X key code, and a refused text yields one exact error message.
 * Two table-driven tests cover the accepted and the refused forms.
 */
#include "platform/hotkeys/accelerator.hpp"

#include <gtest/gtest.h>

namespace brimlow::platform {
namespace {

// One accepted text with its expected modifiers and key code.
struct Valid {
  std::string_view text;
  Modifiers modifiers;
  unsigned x_keycode;  // on an evdev-fed X server: the Linux input code plus 8
};

TEST(AcceleratorParse, ReadsTheFormsTheSettingsStoreIntoKeyPlaces) {
  // Modifier names ignore case and may come in any order before the key, and CmdOrCtrl sets
  // control. A is 30 + 8 = 38. F12 is 96 but F13 is 191, so F13 to F24 do not continue F12's
  // codes.
  const Valid cases[] = {
      {"CmdOrCtrl+Shift+A", {.control = true, .shift = true}, 38},
      {"cmdorctrl+SHIFT+a", {.control = true, .shift = true}, 38},
      {"Shift+CmdOrCtrl+A", {.control = true, .shift = true}, 38},
      {"Super+Z", {.super = true}, 52},
      {"CmdOrCtrl+Super+Alt+Shift+5", {true, true, true, true}, 14},
      {"Alt+0", {.alt = true}, 19},
      {"Alt+F1", {.alt = true}, 67},
      {"CmdOrCtrl+Alt+F9", {.control = true, .alt = true}, 75},
      {"F12", {}, 96},
      {"F13", {}, 191},
      {"F24", {}, 202},
      {"Escape", {}, 9},
      {"PrintScreen", {}, 107},
      {"Pause", {}, 127},
      {"Super+Alt+ArrowRight", {.alt = true, .super = true}, 114},
      {"CmdOrCtrl+Numpad1", {.control = true}, 87},
      {"CmdOrCtrl+NumpadAdd", {.control = true}, 86},
      {"CmdOrCtrl+NumpadEnter", {.control = true}, 104},
      {"CmdOrCtrl+Minus", {.control = true}, 20},
      {"Alt+Slash", {.alt = true}, 61},
      {"Shift+Backquote", {.shift = true}, 49},
      {"CmdOrCtrl+Backslash", {.control = true}, 51},
      {"CmdOrCtrl+Space", {.control = true}, 65},
  };
  for (const Valid& c : cases) {
    // Adds the case's text to any failure message.
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    // The first case that fails to parse stops the test, with the parser's reason.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(x_keycode(*parsed), c.x_keycode);
  }
}

TEST(AcceleratorParse, RefusesOtherTextsWithAReason) {
  // Only the exact names count: "Ctrl" and "KeyA" are refused, spaces around "+" are kept as part
  // of a name, a non-ASCII name is refused, and leading zeros or numbers past 24 make F-keys
  // unknown. Keypad names that Linux has no code for get their own message.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "the shortcut is empty"},
      {"CmdOrCtrl+Shift", "the shortcut has no key"},
      {"CmdOrCtrl++A", "the shortcut has an empty part"},
      {"CmdOrCtrl+Shift+", "the shortcut has an empty part"},
      {"+A", "the shortcut has an empty part"},
      {"A+B", "the shortcut names more than one key"},
      {"A+Shift", "the modifiers must come before the key"},
      {"Ctrl+A", "\"Ctrl\" is not a key or modifier name"},
      {"CmdOrCtrl+F25", "\"F25\" is not a key or modifier name"},
      {"F0", "\"F0\" is not a key or modifier name"},
      {"F01", "\"F01\" is not a key or modifier name"},
      {"CmdOrCtrl+KeyA", "\"KeyA\" is not a key or modifier name"},
      {"CmdOrCtrl + A", "\"CmdOrCtrl \" is not a key or modifier name"},
      {"Alt+\xc3\x84", "\"\xc3\x84\" is not a key or modifier name"},
      // Keypad codes a browser may report that Linux keyboards do not have.
      {"CmdOrCtrl+Numpad10", "the keypad key \"Numpad10\" has no key code on Linux"},
      {"CmdOrCtrl+NumpadHash", "the keypad key \"NumpadHash\" has no key code on Linux"},
      {"Alt+NumpadMemoryAdd", "the keypad key \"NumpadMemoryAdd\" has no key code on Linux"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.has_value());
    // Each message is compared in full.
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace brimlow::platform
