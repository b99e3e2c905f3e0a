// The three hotkeys of the settings as they reach the shortcut service.

#include "actions/hotkeys.hpp"

#include <string>
#include <vector>

#include "lib_fixture.hpp"

namespace brimlow::test {
namespace {

using Texts = std::vector<std::string>;

settings::Settings keys(std::string capture, std::string fullscreen, std::string record) {
  settings::Settings s;
  s.hotkey = std::move(capture);
  s.fullscreen_hotkey = std::move(fullscreen);
  s.record_hotkey = std::move(record);
  return s;
}

class HotkeysTest : public LibTest {};

TEST_F(HotkeysTest, RegistersTrimmedTextsAndSkipsDuplicatesByAsciiCase) {
  struct Case {
    settings::Settings settings;
    Texts registered;
  };
  const std::vector<Case> cases{
      {keys("CmdOrCtrl+Shift+A", "", ""), {"CmdOrCtrl+Shift+A"}},
      {keys(" Alt+F1\t", "\u00a0Alt+F2", "Alt+F3 "), {"Alt+F1", "Alt+F2", "Alt+F3"}},
      // Skipped duplicates: the earlier action keeps the key.
      {keys("CmdOrCtrl+Shift+A", "  cmdorctrl+SHIFT+a ", "Alt+R"), {"CmdOrCtrl+Shift+A", "Alt+R"}},
      {keys("Alt+F1", "Alt+F2", "ALT+f2"), {"Alt+F1", "Alt+F2"}},
      {keys("Alt+F1", "Alt+F2", "alt+F1"), {"Alt+F1", "Alt+F2"}},
      // An empty earlier text matches nothing.
      {keys("", "", "Alt+R"), {"Alt+R"}},
      {keys("", "Alt+F", "alt+f"), {"Alt+F"}},
      {keys("", "", ""), {}},
  };
  for (const Case& c : cases) {
    shortcuts->register_shortcut("Super+Z", {});  // left over from before: always removed
    ASSERT_TRUE(actions::register_hotkeys(*app, c.settings));
    EXPECT_EQ(shortcuts->registered(), c.registered)
        << c.settings.hotkey << "|" << c.settings.fullscreen_hotkey << "|"
        << c.settings.record_hotkey;
  }
}

TEST_F(HotkeysTest, FirstFailureStopsAndNamesTheTrimmedText) {
  auto result = actions::register_hotkeys(*app, keys("Alt+F1", " Ctrl+Nonsense ", "Alt+F3"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("cannot register \"Ctrl+Nonsense\": ")) << result.error();
  EXPECT_EQ(shortcuts->registered(), Texts{"Alt+F1"});

  // The same keys written otherwise reach the service, which refuses the second.
  result =
      actions::register_hotkeys(*app, keys("CmdOrCtrl+Shift+A", "Shift+CmdOrCtrl+A", "Alt+F3"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "cannot register \"Shift+CmdOrCtrl+A\": the shortcut is already registered");
  EXPECT_EQ(shortcuts->registered(), Texts{"CmdOrCtrl+Shift+A"});

  // Held by another program.
  shortcuts->taken = {"Alt+F3"};
  result = actions::register_hotkeys(*app, keys("Alt+F1", "", "Alt+F3"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "cannot register \"Alt+F3\": the shortcut is already taken by another program");
}

}  // namespace
}  // namespace brimlow::test
