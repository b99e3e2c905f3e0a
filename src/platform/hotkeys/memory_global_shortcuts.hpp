/*
 * A display-free GlobalShortcuts for tests that keeps registrations in a vector and runs a handler
 * only when a test calls send. Each method parses the text first and compares parsed Accelerators,
 * so "shift+a" and "Shift+A" are one shortcut. The public `taken` list stands for shortcuts
 * another program holds. The class holds no lock.
 */
#pragma once
// Global shortcuts without a display, for tests: registrations are records, key presses are calls.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hotkeys/accelerator.hpp"
#include "platform/hotkeys/global_shortcuts.hpp"

namespace brimlow::platform {

class MemoryGlobalShortcuts final : public GlobalShortcuts {
 public:
  // Shortcuts "another program" holds: registering one of them is refused.
  std::vector<std::string> taken;

  std::expected<void, std::string> register_shortcut(std::string_view shortcut,
                                                     ShortcutHandler handler) override {
    auto keys = parse_accelerator(shortcut);
    if (!keys) return std::unexpected(keys.error());
    // Its own registrations are checked before `taken`, so a shortcut that is both registered and
    // taken reports "already registered".
    if (find(*keys) != entries_.end()) {
      return std::unexpected("the shortcut is already registered");
    }
    for (const std::string& other : taken) {
      // Unreadable texts in `taken` are skipped, not reported.
      if (auto held = parse_accelerator(other); held && *held == *keys) {
        return std::unexpected("the shortcut is already taken by another program");
      }
    }
    entries_.push_back({std::string(shortcut), *keys, std::move(handler)});
    return {};
  }

  std::expected<void, std::string> unregister(std::string_view shortcut) override {
    auto keys = parse_accelerator(shortcut);
    if (!keys) return std::unexpected(keys.error());
    // An unregistered shortcut is no error; only an unreadable text fails.
    if (auto it = find(*keys); it != entries_.end()) entries_.erase(it);
    return {};
  }

  std::expected<void, std::string> unregister_all() override {
    entries_.clear();
    return {};
  }

  bool is_registered(std::string_view shortcut) const override {
    auto keys = parse_accelerator(shortcut);
    // An unreadable text counts as not registered.
    return keys && std::any_of(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.keys == *keys; });
  }

  // The registered texts, in registration order.
  std::vector<std::string> registered() const {
    std::vector<std::string> texts;
    for (const Entry& e : entries_) texts.push_back(e.shortcut);
    return texts;
  }

  // Acts as the key going down or up; false when no registration matches.
  bool send(std::string_view shortcut, KeyState state) {
    auto keys = parse_accelerator(shortcut);
    if (!keys) return false;
    auto it = find(*keys);
    if (it == entries_.end()) return false;
    // The handler and text are copied before the call. A handler that registers or unregisters,
    // changing entries_, then does not remove them from under the running call.
    ShortcutHandler handler = it->handler;
    std::string text = it->shortcut;
    if (handler) handler(text, state);
    return true;
  }

 private:
  struct Entry {
    std::string shortcut;
    Accelerator keys;
    ShortcutHandler handler;
  };
  // Parsed keys are unique among entries, because register_shortcut refuses duplicates, so the
  // first match is the only one.
  std::vector<Entry>::iterator find(const Accelerator& keys) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.keys == keys; });
  }
  std::vector<Entry> entries_;
};

}  // namespace brimlow::platform
