#pragma once
// System-wide keyboard shortcuts: the program registers shortcut texts with a handler and hears
// when the key goes down and up, whichever window has the focus.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brimlow::platform {

enum class KeyState { kPressed, kReleased };

// Gets the shortcut text as it was registered. Runs on the main thread.
using ShortcutHandler = std::function<void(const std::string& shortcut, KeyState state)>;

// Every call belongs on the main (GTK) thread; other threads go through the shell's run_on_main.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Texts that name the same keys count as the same shortcut. A shortcut that is already
  // registered here, or that another program holds, is refused with a plain-sentence text.
  virtual std::expected<void, std::string> register_shortcut(std::string_view shortcut,
                                                             ShortcutHandler handler) = 0;
  // A shortcut that is not registered is no error; an unreadable text is.
  virtual std::expected<void, std::string> unregister(std::string_view shortcut) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;
  virtual bool is_registered(std::string_view shortcut) const = 0;
};

// Key grabs on the X display GDK has opened (gtk_init must have run). A key held down reports one
// press until it is really released.
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> make_x11_global_shortcuts();

}  // namespace brimlow::platform
