#pragma once
// A change of settings handed in by a page: who may change what, the merge of the patch, its
// normalisation and per-key checks, the listeners that bring the world outside the record in line
// (hotkeys, start at log-on), the save, and the undo of the listeners when the save fails.

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings_record.hpp"
#include "shell/app.hpp"

namespace brimlow::settings {

// Something outside the record that follows some of its keys.
struct ChangeListener {
  // The keys it follows; it runs when a patch hands in any of them.
  std::vector<std::string_view> keys;
  // Runs inside the change, before the save, with the record in force and the next one. It may
  // refuse the change; a refusing listener has put back what it changed itself.
  std::function<std::expected<void, std::string>(shell::App&, const Settings& current,
                                                 const Settings& next)>
      apply;
  // Runs when a later listener refused or the save failed: put back what `apply` did.
  std::function<void(shell::App&, const Settings& current, const Settings& next)> undo;
};

// A check of one key that needs another area, run after the settings' own check of the key.
struct AddedKeyCheck {
  std::string_view key;
  std::function<std::expected<void, std::string>(const nlohmann::json& given, const Settings& next)>
      check;
};

// The listeners and added checks, registered at start-up; a managed state.
struct ChangeListeners {
  std::mutex mutex;  // held for a copy of the lists
  std::vector<ChangeListener> listeners;
  std::vector<AddedKeyCheck> checks;
};

// Adds a listener or a check (registering ChangeListeners first when needed).
void add_change_listener(shell::App& app, ChangeListener listener);
void add_key_check(shell::App& app, AddedKeyCheck check);

// Applies `patch` (a JSON object of keys) from the window `caller` as one change of settings and
// gives the record that was saved. Refused with a text when the caller may not change a key,
// when the merged record is not valid ("invalid settings: …"), when a key's check or a listener
// refuses, or when the save fails; then the stored and the live settings are as before.
std::expected<Settings, std::string> change_settings(shell::App& app, std::string_view caller,
                                                     const nlohmann::json& patch);

}  // namespace brimlow::settings
