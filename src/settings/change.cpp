#include "settings/change.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "settings/normalize.hpp"
#include "settings/record_keys.hpp"
#include "settings/settings_file.hpp"

namespace brimlow::settings {
namespace {

// The settings window may change every key; another window only the keys open to every window.
std::expected<void, std::string> check_caller(std::string_view caller,
                                              const nlohmann::json& patch) {
  if (caller == "main") return {};
  // The object's members come in ascending byte order of their keys.
  for (const auto& [key, value] : patch.items()) {
    auto index = keys::key_index(key);
    if (!index || keys::kKeys[*index].writers != keys::Writers::kAnyWindow) {
      return std::unexpected(fmt::format("{} may not change {}.", caller, key));
    }
  }
  return {};
}

std::expected<void, std::string> check_keys(shell::App& app, const nlohmann::json& patch,
                                            const Settings& next) {
  std::vector<AddedKeyCheck> added;
  if (ChangeListeners* all = app.try_state<ChangeListeners>()) {
    std::lock_guard lock(all->mutex);
    added = all->checks;
  }
  // In the order of the key table, the settings' own check of a key first.
  for (const keys::Key& key : keys::kKeys) {
    auto given = patch.find(key.name);
    if (given == patch.end()) continue;
    if (key.check) {
      if (auto checked = key.check(*given, next); !checked) return checked;
    }
    for (const AddedKeyCheck& extra : added) {
      if (extra.key != key.name || !extra.check) continue;
      if (auto checked = extra.check(*given, next); !checked) return checked;
    }
  }
  return {};
}

bool follows(const ChangeListener& listener, const nlohmann::json& patch) {
  return std::ranges::any_of(listener.keys,
                             [&](std::string_view key) { return patch.contains(key); });
}

std::vector<ChangeListener> listeners_of(shell::App& app, const nlohmann::json& patch) {
  std::vector<ChangeListener> wanted;
  if (ChangeListeners* all = app.try_state<ChangeListeners>()) {
    std::lock_guard lock(all->mutex);
    for (const ChangeListener& listener : all->listeners) {
      if (follows(listener, patch)) wanted.push_back(listener);
    }
  }
  return wanted;
}

void undo_all(shell::App& app, const std::vector<ChangeListener>& applied, const Settings& current,
              const Settings& next) {
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    if (it->undo) it->undo(app, current, next);
  }
}

}  // namespace

void add_change_listener(shell::App& app, ChangeListener listener) {
  app.manage<ChangeListeners>();  // one registered before stays
  ChangeListeners& all = app.state<ChangeListeners>();
  std::lock_guard lock(all.mutex);
  all.listeners.push_back(std::move(listener));
}

void add_key_check(shell::App& app, AddedKeyCheck check) {
  app.manage<ChangeListeners>();  // one registered before stays
  ChangeListeners& all = app.state<ChangeListeners>();
  std::lock_guard lock(all.mutex);
  all.checks.push_back(std::move(check));
}

std::expected<Settings, std::string> change_settings(shell::App& app, std::string_view caller,
                                                     const nlohmann::json& patch) {
  if (auto allowed = check_caller(caller, patch); !allowed) {
    return std::unexpected(allowed.error());
  }
  const std::vector<ChangeListener> listeners = listeners_of(app, patch);
  std::vector<ChangeListener> applied;
  std::optional<Settings> current;  // set once every listener took the change
  Settings next;

  auto saved = modify_settings(app, [&](Settings& record) -> std::expected<void, std::string> {
    nlohmann::json merged = settings_to_value(record);
    for (const auto& [key, value] : patch.items()) merged[key] = value;  // shallow
    auto decoded = settings_from_value(std::move(merged));
    if (!decoded) return std::unexpected("invalid settings: " + decoded.error());
    Settings candidate = std::move(*decoded);
    normalize_settings(app, candidate);
    // The install id is the credential of the server that issued it: another server never
    // gets it, the next upload registers anew.
    if (candidate.upload_server != record.upload_server) candidate.install_id.clear();
    if (auto checked = check_keys(app, patch, candidate); !checked) return checked;

    for (const ChangeListener& listener : listeners) {
      if (!listener.apply) continue;
      if (auto taken = listener.apply(app, record, candidate); !taken) {
        undo_all(app, applied, record, candidate);
        return taken;
      }
      applied.push_back(listener);
    }
    current = clone_settings(record);
    next = clone_settings(candidate);
    record = std::move(candidate);
    return {};
  });
  // Only the save can fail once the listeners took the change: they follow the settings back.
  if (!saved && current) undo_all(app, applied, *current, next);
  return saved;
}

}  // namespace brimlow::settings
