#include "platform/hotkeys/accelerator.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace brimlow::platform {
namespace {

struct Valid {
  std::string_view text;
  Modifiers modifiers;
  std::uint32_t keysym;
  std::string_view position;
};

TEST(AcceleratorParse, ReadsTheFormsTheSettingsStore) {
  const Valid cases[] = {
      {"CmdOrCtrl+Shift+A", {.control = true, .shift = true}, XK_a, "AC01"},
      {"cmdorctrl+SHIFT+a", {.control = true, .shift = true}, XK_a, "AC01"},
      {"Shift+CmdOrCtrl+A", {.control = true, .shift = true}, XK_a, "AC01"},
      {"Super+Z", {.super = true}, XK_z, "AB01"},
      {"CmdOrCtrl+Alt+5", {.control = true, .alt = true}, XK_5, "AE05"},
      {"Alt+0", {.alt = true}, XK_0, "AE10"},
      {"Alt+F1", {.alt = true}, XK_F1, ""},
      {"F24", {}, XK_F24, ""},
      {"Escape", {}, XK_Escape, ""},
      {"PrintScreen", {}, XK_Print, ""},
      {"Super+Alt+ArrowRight", {.alt = true, .super = true}, XK_Right, ""},
      {"CmdOrCtrl+Numpad1", {.control = true}, XK_KP_1, ""},
      {"CmdOrCtrl+NumpadAdd", {.control = true}, XK_KP_Add, ""},
      {"CmdOrCtrl+Minus", {.control = true}, XK_minus, "AE11"},
      {"Alt+Slash", {.alt = true}, XK_slash, "AB10"},
      {"Shift+Backquote", {.shift = true}, XK_grave, "TLDE"},
      {"CmdOrCtrl+Space", {.control = true}, XK_space, ""},
  };
  for (const Valid& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->keysym, c.keysym);
    EXPECT_EQ(parsed->position, c.position);
  }
}

TEST(AcceleratorParse, RefusesOtherTextsWithAReason) {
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
      {"CmdOrCtrl+Numpad10", "\"Numpad10\" is not a key or modifier name"},
      {"CmdOrCtrl+KeyA", "\"KeyA\" is not a key or modifier name"},
      {"CmdOrCtrl + A", "\"CmdOrCtrl \" is not a key or modifier name"},
      {"Alt+\xc3\x84", "\"\xc3\x84\" is not a key or modifier name"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace brimlow::platform
