// Global shortcuts as passive key grabs on the root window of GDK's X connection. GDK hands every
// X event to our filter first; key events reported for the root window are ours.

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/hotkeys/accelerator.hpp"
#include "platform/hotkeys/global_shortcuts.hpp"

namespace brimlow::platform {
namespace {

constexpr std::string_view kTakenText = "the shortcut is already taken by another program";
constexpr std::string_view kAlreadyRegisteredText = "the shortcut is already registered";
constexpr std::string_view kServerKeepsText =
    "the X server keeps this key combination for itself (it switches the virtual terminal or "
    "acts on the server), so no program hears it";
constexpr std::string_view kOffThreadText =
    "global shortcuts can only be changed on the main thread";

// Which modifier bits the keyboard uses. Alt, Super, NumLock and ScrollLock sit on whichever of
// Mod1..Mod5 the keymap assigns them.
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  // Lock states a grab must ignore: CapsLock, NumLock, ScrollLock (those present).
  std::vector<unsigned> locks;
};

ModifierMasks read_modifier_masks(Display* display) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(display);
  auto mask_of = [&](KeySym a, KeySym b) -> unsigned {
    if (!map) return 0;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
        if (code == 0) continue;
        for (int level = 0; level < 2; ++level) {
          KeySym sym = XkbKeycodeToKeysym(display, code, 0, level);
          if (sym != NoSymbol && (sym == a || sym == b)) return 1u << mod;
        }
      }
    }
    return 0;
  };
  if (unsigned alt = mask_of(XK_Alt_L, XK_Alt_R)) masks.alt = alt;
  if (unsigned super = mask_of(XK_Super_L, XK_Super_R)) masks.super = super;
  unsigned used = ControlMask | ShiftMask | masks.alt | masks.super;
  for (unsigned lock :
       {unsigned{LockMask}, mask_of(XK_Num_Lock, NoSymbol), mask_of(XK_Scroll_Lock, NoSymbol)}) {
    bool seen = false;
    for (unsigned earlier : masks.locks) seen = seen || earlier == lock;
    if (lock != 0 && (lock & used) == 0 && !seen) masks.locks.push_back(lock);
  }
  if (map) XFreeModifiermap(map);
  return masks;
}

// Key combinations the X server acts on itself (Ctrl+Alt+F1 switches the virtual terminal): a grab
// on them succeeds, yet the key never arrives.
bool server_keeps(KeySym sym) {
  return (sym >= XF86XK_Switch_VT_1 && sym <= XF86XK_Switch_VT_12) ||
         (sym >= XF86XK_Ungrab && sym <= XF86XK_LogGrabInfo) || sym == XK_Terminate_Server;
}

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(GdkDisplay* gdk_display)
      : gdk_display_(gdk_display),
        display_(gdk_x11_display_get_xdisplay(gdk_display)),
        root_(DefaultRootWindow(display_)),
        masks_(read_modifier_masks(display_)),
        owner_(std::this_thread::get_id()) {
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    // With detectable auto-repeat a held key sends repeated presses and one release at the end;
    // without it every repeat is a release and press pair with one time stamp.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    detectable_repeat_ = supported == True;
    gdk_window_add_filter(nullptr, &X11GlobalShortcuts::filter, this);
  }

  ~X11GlobalShortcuts() override {
    gdk_window_remove_filter(nullptr, &X11GlobalShortcuts::filter, this);
    for (const Registration& registration : registrations_) ungrab(registration);
    XFlush(display_);
  }

  std::expected<void, std::string> register_shortcut(std::string_view shortcut,
                                                     ShortcutHandler handler) override {
    if (std::this_thread::get_id() != owner_) return std::unexpected(std::string(kOffThreadText));
    auto keys = resolve(shortcut);
    if (!keys) return std::unexpected(keys.error());
    if (find(keys->keycode, keys->modifiers) != registrations_.end()) {
      return std::unexpected(std::string(kAlreadyRegisteredText));
    }
    Registration registration{std::string(shortcut), keys->keycode, keys->modifiers,
                              std::make_shared<ShortcutHandler>(std::move(handler)), false};
    gdk_x11_display_error_trap_push(gdk_display_);
    for_each_lock_state([&](unsigned locks) {
      XGrabKey(display_, registration.keycode, registration.modifiers | locks, root_, False,
               GrabModeAsync, GrabModeAsync);
    });
    int error = gdk_x11_display_error_trap_pop(gdk_display_);
    if (error != 0) {
      ungrab(registration);
      if (error == BadAccess) return std::unexpected(std::string(kTakenText));
      return std::unexpected(fmt::format("the X server refused the shortcut (error {})", error));
    }
    registrations_.push_back(std::move(registration));
    return {};
  }

  std::expected<void, std::string> unregister(std::string_view shortcut) override {
    if (std::this_thread::get_id() != owner_) return std::unexpected(std::string(kOffThreadText));
    auto keys = resolve(shortcut);
    if (!keys) return std::unexpected(keys.error());
    auto it = find(keys->keycode, keys->modifiers);
    if (it == registrations_.end()) return {};
    ungrab(*it);
    registrations_.erase(it);
    return {};
  }

  std::expected<void, std::string> unregister_all() override {
    if (std::this_thread::get_id() != owner_) return std::unexpected(std::string(kOffThreadText));
    for (const Registration& registration : registrations_) ungrab(registration);
    registrations_.clear();
    return {};
  }

  bool is_registered(std::string_view shortcut) const override {
    if (std::this_thread::get_id() != owner_) return false;
    auto keys = resolve(shortcut);
    return keys && find(keys->keycode, keys->modifiers) != registrations_.end();
  }

 private:
  struct Keys {
    KeyCode keycode;
    unsigned modifiers;  // X modifier mask without lock states
  };
  struct Registration {
    std::string shortcut;
    KeyCode keycode;
    unsigned modifiers;
    std::shared_ptr<ShortcutHandler> handler;
    bool held;  // pressed and not yet released: later presses are auto-repeat
  };
  using Iterator = std::vector<Registration>::iterator;
  using ConstIterator = std::vector<Registration>::const_iterator;

  std::expected<Keys, std::string> resolve(std::string_view shortcut) const {
    auto accelerator = parse_accelerator(shortcut);
    if (!accelerator) return std::unexpected(accelerator.error());
    // The key's place, not a keysym: the shortcut stays on the key the user pressed in the
    // settings page whatever the layout puts there.
    const unsigned keycode = x_keycode(*accelerator);
    if (keycode < static_cast<unsigned>(min_keycode_) ||
        keycode > static_cast<unsigned>(max_keycode_)) {
      return std::unexpected(fmt::format("the X server has no key code {} for this key", keycode));
    }
    const Modifiers& m = accelerator->modifiers;
    unsigned modifiers = (m.control ? ControlMask : 0u) | (m.shift ? ShiftMask : 0u) |
                         (m.alt ? masks_.alt : 0u) | (m.super ? masks_.super : 0u);
    KeySym produced = NoSymbol;
    unsigned consumed = 0;
    if (XkbLookupKeySym(display_, static_cast<KeyCode>(keycode), modifiers, &consumed, &produced) &&
        server_keeps(produced)) {
      return std::unexpected(std::string(kServerKeepsText));
    }
    return Keys{static_cast<KeyCode>(keycode), modifiers};
  }

  Iterator find(KeyCode keycode, unsigned modifiers) {
    return std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
      return r.keycode == keycode && r.modifiers == modifiers;
    });
  }
  ConstIterator find(KeyCode keycode, unsigned modifiers) const {
    return const_cast<X11GlobalShortcuts*>(this)->find(keycode, modifiers);
  }

  template <class Fn>
  void for_each_lock_state(Fn&& fn) const {
    std::size_t combinations = std::size_t{1} << masks_.locks.size();
    for (std::size_t bits = 0; bits < combinations; ++bits) {
      unsigned locks = 0;
      for (std::size_t i = 0; i < masks_.locks.size(); ++i) {
        if (bits & (std::size_t{1} << i)) locks |= masks_.locks[i];
      }
      fn(locks);
    }
  }

  void ungrab(const Registration& registration) {
    gdk_x11_display_error_trap_push(gdk_display_);
    for_each_lock_state([&](unsigned locks) {
      XUngrabKey(display_, registration.keycode, registration.modifiers | locks, root_);
    });
    // Synchronous, so another program can take the key as soon as this returns. Ungrabbing a
    // key that was never grabbed is harmless: the error code means nothing here.
    int ignored = gdk_x11_display_error_trap_pop(gdk_display_);
    (void)ignored;
  }

  unsigned significant_modifiers() const {
    return ControlMask | ShiftMask | masks_.alt | masks_.super;
  }

  // The next queued event is the press half of an auto-repeat pair (servers without detectable
  // auto-repeat send a release and a press with the same time stamp).
  bool is_repeat_release(const XKeyEvent& release) const {
    if (detectable_repeat_ || XEventsQueued(display_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display_, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode &&
           next.xkey.time == release.time;
  }

  GdkFilterReturn on_key_event(const XKeyEvent& event, bool pressed) {
    if (event.window != root_) return GDK_FILTER_CONTINUE;
    Iterator it = registrations_.end();
    if (pressed) {
      it = find(static_cast<KeyCode>(event.keycode), event.state & significant_modifiers());
    } else {
      // The modifiers may already be up when the key is released: the key alone decides.
      it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        return r.held && r.keycode == event.keycode;
      });
    }
    if (it == registrations_.end()) return GDK_FILTER_CONTINUE;
    if (pressed) {
      if (it->held) return GDK_FILTER_REMOVE;
      it->held = true;
    } else {
      if (is_repeat_release(event)) return GDK_FILTER_REMOVE;
      it->held = false;
    }
    // The handler may change the registrations: call it through copies.
    std::shared_ptr<ShortcutHandler> handler = it->handler;
    std::string shortcut = it->shortcut;
    if (*handler) (*handler)(shortcut, pressed ? KeyState::kPressed : KeyState::kReleased);
    return GDK_FILTER_REMOVE;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    return static_cast<X11GlobalShortcuts*>(data)->on_key_event(event->xkey,
                                                                event->type == KeyPress);
  }

  GdkDisplay* gdk_display_;
  Display* display_;
  Window root_;
  ModifierMasks masks_;
  std::thread::id owner_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  bool detectable_repeat_ = false;
  std::vector<Registration> registrations_;
};

}  // namespace

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> make_x11_global_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected("global shortcuts need an open display");
  if (!GDK_IS_X11_DISPLAY(display)) return std::unexpected("global shortcuts need an X11 session");
  return std::make_unique<X11GlobalShortcuts>(display);
}

}  // namespace brimlow::platform
