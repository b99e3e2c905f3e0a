// The X11 shortcut layer against a real X server (Xvfb), with xdotool as the keyboard and a raw
// xcb connection as "another program".

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#undef None  // X's macro collides with GoogleTest's names

#include <memory>
#include <optional>

#include "platform/hotkeys/accelerator.hpp"
#include "platform/hotkeys/global_shortcuts.hpp"
#include "platform_hotkeys/test_display.hpp"

namespace brimlow::platform {
namespace {

using namespace std::chrono_literals;
using brimlow::testing::pump_for;
using brimlow::testing::pump_until;
using brimlow::testing::run_pumping;

struct Heard {
  std::string shortcut;
  KeyState state;
  friend bool operator==(const Heard&, const Heard&) = default;
  friend void PrintTo(const Heard& heard, std::ostream* out) {
    *out << heard.shortcut << (heard.state == KeyState::kPressed ? " pressed" : " released");
  }
};

class X11GlobalShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new brimlow::testing::TestDisplay();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_->name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    auto made = make_x11_global_shortcuts();
    ASSERT_TRUE(made.has_value()) << made.error();
    shortcuts_ = std::move(*made);
  }

  ShortcutHandler recorder() {
    return [this](const std::string& shortcut, KeyState state) {
      heard_.push_back({shortcut, state});
    };
  }

  static Display* xdisplay() { return gdk_x11_get_default_xdisplay(); }

  static brimlow::testing::TestDisplay* display_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::vector<Heard> heard_;
};

brimlow::testing::TestDisplay* X11GlobalShortcutsTest::display_ = nullptr;

// Counts every key press the server sends, before the shortcut layer takes it.
GdkFilterReturn count_raw_presses(GdkXEvent* native, GdkEvent*, gpointer data) {
  if (static_cast<XEvent*>(native)->type == KeyPress) ++*static_cast<int*>(data);
  return GDK_FILTER_CONTINUE;
}

TEST_F(X11GlobalShortcutsTest, HeldKeyReportsOnePressAndOneReleaseInEveryLockState) {
  int raw_presses = 0;
  // Ahead of the layer's filter, which is added again below so that it runs second.
  shortcuts_.reset();
  gdk_window_add_filter(nullptr, count_raw_presses, &raw_presses);
  shortcuts_ = std::move(*make_x11_global_shortcuts());
  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+A", recorder()).has_value());

  for (const char* lock : {"", "Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    heard_.clear();
    raw_presses = 0;
    if (*lock) {
      ASSERT_EQ(run_pumping({"xdotool", "key", lock}), 0);
    }
    raw_presses = 0;
    // Held until the server has repeated it a few times: a loaded server may start the hold late.
    ASSERT_EQ(run_pumping({"xdotool", "keydown", "ctrl+shift+a"}), 0);
    pump_until([&] { return raw_presses > 4; }, 30s);
    ASSERT_EQ(run_pumping({"xdotool", "keyup", "ctrl+shift+a"}), 0);
    pump_until([&] { return heard_.size() >= 2; }, 30s);
    pump_for(200ms);
    EXPECT_EQ(heard_, (std::vector<Heard>{{"CmdOrCtrl+Shift+A", KeyState::kPressed},
                                          {"CmdOrCtrl+Shift+A", KeyState::kReleased}}));
    EXPECT_GT(raw_presses, 4) << "the server did not repeat the held key; the test proves nothing";
    if (*lock) {
      ASSERT_EQ(run_pumping({"xdotool", "key", lock}), 0);
    }
  }
  shortcuts_.reset();
  gdk_window_remove_filter(nullptr, count_raw_presses, &raw_presses);
}

TEST_F(X11GlobalShortcutsTest, HandlerMayUnregisterItsOwnShortcut) {
  // The capture session's Escape: registered without modifiers, released from its own handler.
  ASSERT_TRUE(shortcuts_
                  ->register_shortcut("Escape",
                                      [this](const std::string& shortcut, KeyState state) {
                                        heard_.push_back({shortcut, state});
                                        EXPECT_TRUE(shortcuts_->unregister("Escape").has_value());
                                      })
                  .has_value());
  ASSERT_EQ(run_pumping({"xdotool", "key", "Escape", "sleep", "0.2", "key", "Escape"}), 0);
  pump_for(300ms);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"Escape", KeyState::kPressed}}));
  EXPECT_FALSE(shortcuts_->is_registered("Escape"));
}

TEST_F(X11GlobalShortcutsTest, LetterShortcutFollowsTheKeyPlaceNotTheLayoutsCharacter) {
  // On a French layout the key where US keyboards have Q types "a"; the settings page records
  // the place, so "Q" must fire when that key is pressed.
  ASSERT_EQ(run_pumping({"setxkbmap", "fr"}), 0);
  pump_for(100ms);
  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+Q", recorder()).has_value());
  EXPECT_EQ(run_pumping({"xdotool", "key", "ctrl+shift+a"}), 0);
  pump_until([&] { return heard_.size() >= 2; }, 3s);
  ASSERT_TRUE(shortcuts_->unregister_all().has_value());
  ASSERT_EQ(run_pumping({"setxkbmap", "us"}), 0);
  pump_for(100ms);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"CmdOrCtrl+Shift+Q", KeyState::kPressed},
                                        {"CmdOrCtrl+Shift+Q", KeyState::kReleased}}));
}

TEST_F(X11GlobalShortcutsTest, EveryKeyNameTheSettingsPageMakesSitsOnItsKeyInAnEvdevKeymap) {
  // Xvfb numbers its keys as evdev does and lays out a US keyboard: the key code each name
  // grabs must carry the character the name stands for.
  struct Place {
    std::string name;
    KeySym sym;
    int level = 0;
  };
  std::vector<Place> places = {
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Tab", XK_Tab},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"Insert", XK_Insert},
      {"PrintScreen", XK_Print},
      {"ScrollLock", XK_Scroll_Lock},
      {"Pause", XK_Pause},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backslash", XK_backslash},
      {"Backquote", XK_grave},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal, 1},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"NumpadParenLeft", XK_parenleft},
      {"NumpadParenRight", XK_parenright},
  };
  for (int i = 0; i < 26; ++i) places.push_back({std::string(1, char('A' + i)), KeySym(XK_a + i)});
  for (int i = 0; i < 10; ++i) {
    places.push_back({std::string(1, char('0' + i)), KeySym(XK_0 + i)});
    places.push_back({"Numpad" + std::to_string(i), KeySym(XK_KP_0 + i), 1});
  }
  for (int i = 0; i < 12; ++i) places.push_back({"F" + std::to_string(i + 1), KeySym(XK_F1 + i)});

  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    auto parsed = parse_accelerator("Alt+" + place.name);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(
        XkbKeycodeToKeysym(xdisplay(), static_cast<KeyCode>(x_keycode(*parsed)), 0, place.level),
        place.sym);
  }
}

TEST_F(X11GlobalShortcutsTest, FunctionKeysBeyondTheLayoutAreGrabbedByTheirPlace) {
  // F13-F24 carry no F keysyms in the US layout; the grab by key code still hears them.
  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+F13", recorder()).has_value());
  const unsigned keycode = x_keycode(*parse_accelerator("F13"));
  ASSERT_EQ(run_pumping({"xdotool", "keydown", "ctrl", "keydown", std::to_string(keycode), "keyup",
                         std::to_string(keycode), "keyup", "ctrl"}),
            0);
  pump_until([&] { return heard_.size() >= 2; }, 3s);
  EXPECT_EQ(heard_, (std::vector<Heard>{{"CmdOrCtrl+F13", KeyState::kPressed},
                                        {"CmdOrCtrl+F13", KeyState::kReleased}}));
}

// A second X client on the same server, as another program holding shortcuts.
class OtherClient {
 public:
  OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(connection_); }
  bool connected() const { return xcb_connection_has_error(connection_) == 0; }

  // The X error code of the grab, 0 when it succeeded.
  int grab(xcb_keycode_t key, uint16_t modifiers) {
    auto cookie = xcb_grab_key_checked(connection_, 0, root_, modifiers, key, XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_generic_error_t, decltype(&free)> error(
        xcb_request_check(connection_, cookie), &free);
    return error ? error->error_code : 0;
  }
  void ungrab(xcb_keycode_t key, uint16_t modifiers) {
    xcb_ungrab_key(connection_, key, root_, modifiers);
    xcb_aux_sync();
  }

 private:
  void xcb_aux_sync() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

TEST_F(X11GlobalShortcutsTest, ShortcutHeldByAnotherProgramIsRefusedAndUnregisterReleasesOurs) {
  OtherClient other;
  ASSERT_TRUE(other.connected());
  auto key = static_cast<xcb_keycode_t>(XKeysymToKeycode(xdisplay(), XK_k));
  const uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  constexpr int kBadAccess = 10;

  // The other program was first.
  ASSERT_EQ(other.grab(key, ctrl_alt), 0);
  auto refused = shortcuts_->register_shortcut("CmdOrCtrl+Alt+K", recorder());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the shortcut is already taken by another program");
  EXPECT_FALSE(shortcuts_->is_registered("CmdOrCtrl+Alt+K"));
  other.ungrab(key, ctrl_alt);

  // We are first: the key stays ours until we let it go.
  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Alt+K", recorder()).has_value());
  EXPECT_EQ(other.grab(key, ctrl_alt), kBadAccess);
  EXPECT_EQ(other.grab(key, ctrl_alt | XCB_MOD_MASK_LOCK), kBadAccess);
  ASSERT_TRUE(shortcuts_->unregister("cmdorctrl+alt+k").has_value());
  EXPECT_EQ(other.grab(key, ctrl_alt), 0);
  other.ungrab(key, ctrl_alt);

  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Alt+K", recorder()).has_value());
  ASSERT_TRUE(shortcuts_->unregister_all().has_value());
  EXPECT_EQ(other.grab(key, ctrl_alt), 0);
  other.ungrab(key, ctrl_alt);
}

TEST_F(X11GlobalShortcutsTest, RegistrationErrorsAreTexts) {
  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+A", recorder()).has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Another text for the same keys is the same shortcut.
      {"Shift+CmdOrCtrl+A", "the shortcut is already registered"},
      {"CmdOrCtrl+Shift+", "the shortcut has an empty part"},
      {"Hyper+A", "\"Hyper\" is not a key or modifier name"},
      // The server turns these into a terminal switch and a grab break: nobody would hear them.
      {"CmdOrCtrl+Alt+F9",
       "the X server keeps this key combination for itself (it switches the virtual terminal or "
       "acts on the server), so no program hears it"},
      {"CmdOrCtrl+Alt+NumpadMultiply",
       "the X server keeps this key combination for itself (it switches the virtual terminal or "
       "acts on the server), so no program hears it"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto result = shortcuts_->register_shortcut(text, recorder());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
  EXPECT_TRUE(shortcuts_->is_registered("Shift+CmdOrCtrl+A"));
  EXPECT_FALSE(shortcuts_->unregister("Hyper+A").has_value());
  EXPECT_TRUE(shortcuts_->unregister("Alt+F1").has_value());  // never registered: nothing to do
  EXPECT_TRUE(shortcuts_->register_shortcut("CmdOrCtrl+Shift+F9", recorder()).has_value());
}

}  // namespace
}  // namespace brimlow::platform
