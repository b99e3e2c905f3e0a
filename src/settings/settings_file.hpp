#pragma once
// The live settings of the running program and their file "settings.json" in the
// configuration folder.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "settings/settings_record.hpp"
#include "shell/app.hpp"

namespace brimlow::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The managed state holding the live record. Readers take copies; writers replace the whole
// record after its file has been written.
class SettingsState {
 public:
  explicit SettingsState(Settings live) : live_(std::move(live)) {}

  Settings snapshot() const;
  void replace(Settings next);

  // Held across a whole change (snapshot, change, write, replace) so that overlapping changes
  // cannot undo each other. Never taken while `mutex_` is held.
  [[nodiscard]] std::unique_lock<std::mutex> lock_changes() {
    return std::unique_lock(change_mutex_);
  }

 private:
  mutable std::mutex mutex_;  // guards live_, held only for a copy or a swap
  Settings live_;
  std::mutex change_mutex_;
};

// What the start-up's load found, beyond the record to run on.
struct SettingsLoad {
  enum class File {
    kTaken,       // read and accepted
    kMissing,     // nothing there (or no configuration folder)
    kRejected,    // read, but not an acceptable settings text
    kUnreadable,  // something is there that cannot be read as a file
  };
  Settings settings;  // normalised; the defaults unless the file was taken
  File file = File::kMissing;
  std::filesystem::path path;  // "settings.json" in the configuration folder
  std::string problem;         // kRejected, kUnreadable: why
  std::string rejected_bytes;  // kRejected: the file's content
};

// Reads "settings.json" (the defaults when it is missing or unacceptable) and normalises the
// record. Never writes the file.
SettingsLoad load_settings_reporting(shell::App& app);
Settings load_settings(shell::App& app);

// Before the start-up replaces a file it did not take: a rejected file is kept as
// "settings.json.rejected.<n>" (platform/files/rejected_copy.hpp: numbered up, never replacing
// an earlier copy, the newest 10 kept); one "[settings] " line on standard error says why and
// where. False when the file must not be replaced by the program's own
// saves: it could not be read, or a rejected one could not be kept.
bool keep_unaccepted_settings(const SettingsLoad& load);

// Removes "settings.json.<pid>.tmp" files whose writing process is gone. Only the running
// instance calls it, before it saves anything.
void remove_stale_temporaries(shell::App& app);

// A copy of the live record; changing it changes nothing else.
Settings settings_snapshot(shell::App& app);

// Writes `settings` to the file, then makes it the live record. On failure nothing changes.
// A change based on the current settings goes through modify_settings instead.
std::expected<void, std::string> save_settings(shell::App& app, Settings settings);

// A change of settings as one step: `change` edits a copy of the live record (or refuses with
// an error text, which is returned), and the copy is saved. Changes from several threads run
// one after another, so none is lost. `change` must not save settings itself, and off the main
// thread it must not wait for the main thread (which may be waiting for this change to end).
// Gives the record that was saved.
using SettingsChange = std::function<std::expected<void, std::string>(Settings&)>;
std::expected<Settings, std::string> modify_settings(shell::App& app, const SettingsChange& change);

// Replaces `target` durably (platform/files/durable_file.hpp) as a private (0600) file; missing
// folders are created private (0700). For the files of the configuration folder.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

}  // namespace brimlow::settings
