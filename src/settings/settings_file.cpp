/*
 * Keeps the live settings record and its file in step. At start-up load_settings_reporting reads
 * settings.json without writing, parses it, normalises the result and records whether the file was
 * taken, missing, rejected or unreadable; keep_unaccepted_settings then says whether later saves
 * may overwrite it. Every change runs under SettingsState's change lock: snapshot, edit, write the
 * file, and only then swap the new record in, so a failed write leaves the live record as it was.
 * Readers take copies under the short inner mutex.
 */
#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/files/durable_file.hpp"
#include "platform/files/rejected_copy.hpp"
#include "settings/normalize.hpp"
#include "util/diagnostics.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

constexpr std::string_view kSettingsPrefix = "[settings] ";

// What kind of thing stands where a regular file was expected, for the messages.
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The whole file; none when nothing of that name exists, an error text when something exists
// that cannot be read as a regular file.
std::expected<std::optional<std::string>, std::string> read_regular_file(
    const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Only ENOENT counts as missing; any other open failure becomes an error text, which the load
  // reports as kUnreadable.
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(util::os_error_text(errno));
  }
  std::expected<std::optional<std::string>, std::string> result;
  struct stat info {};
  // The type is checked on the opened descriptor, so the object tested is the one that is then
  // read.
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(util::os_error_text(errno));
  } else if (!S_ISREG(info.st_mode)) {
    result = std::unexpected(fmt::format("it is {}", file_kind(info.st_mode)));
  } else {
    std::string text;
    char buffer[16384];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // An interrupted read is retried, not treated as a failure.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = std::unexpected(util::os_error_text(errno));
        break;
      }
      // End of file; an empty file yields a present, empty text that goes on to the parser instead
      // of counting as missing.
      if (got == 0) {
        result = std::optional<std::string>(std::move(text));
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return result;
}

// The file is written first and the record replaced only on success, so the live record never runs
// ahead of the file.
std::expected<void, std::string> store_settings(shell::App& app, SettingsState& state,
                                                Settings settings) {
  auto dir = app.config_dir();
  if (!dir) return std::unexpected("cannot resolve config dir");
  auto written = write_file_atomically(*dir / kSettingsFileName, settings_to_file_text(settings));
  if (!written) return written;
  state.replace(std::move(settings));
  return {};
}

}  // namespace

Settings SettingsState::snapshot() const {
  std::lock_guard lock(mutex_);
  return clone_settings(live_);
}

void SettingsState::replace(Settings next) {
  {
    std::lock_guard lock(mutex_);
    // mutex_ is held only for the swap, so snapshot callers wait at most that long.
    std::swap(live_, next);
  }
  // `next` now holds the previous record, released outside the lock.
}

SettingsLoad load_settings_reporting(shell::App& app) {
  SettingsLoad load;
  // Defaults come first, so every outcome that does not take the file runs on them.
  load.settings = default_settings();
  if (auto dir = app.config_dir()) {
    load.path = *dir / kSettingsFileName;
    // Without a configuration folder the path stays empty and the file stays kMissing.
    auto text = read_regular_file(load.path);
    if (!text) {
      load.file = SettingsLoad::File::kUnreadable;
      load.problem = std::move(text.error());
    } else if (*text) {
      auto parsed = parse_settings_json(**text);
      if (parsed) {
        load.settings = std::move(*parsed);
        load.file = SettingsLoad::File::kTaken;
      } else {
        load.file = SettingsLoad::File::kRejected;
        load.problem = std::move(parsed.error());
        // The raw bytes are kept so keep_unaccepted_settings can save a copy before anything
        // overwrites them.
        load.rejected_bytes = std::move(**text);
      }
    }
  }
  // Runs on every outcome, the defaults included.
  normalize_settings(app, load.settings);
  return load;
}

Settings load_settings(shell::App& app) { return std::move(load_settings_reporting(app).settings); }

// Reports only through standard error; a false result tells the caller its saves must leave the
// file alone.
bool keep_unaccepted_settings(const SettingsLoad& load) {
  const std::string path = util::path_to_text(load.path);
  const std::string_view left_alone =
      "; running on the default settings, the file is left as it is until a setting is changed";
  switch (load.file) {
    case SettingsLoad::File::kTaken:
    // Nothing to keep and nothing to report.
    case SettingsLoad::File::kMissing: return true;
    case SettingsLoad::File::kUnreadable:
      util::write_diagnostic(kSettingsPrefix,
                             fmt::format("cannot read {}: {}{}", path, load.problem, left_alone));
      return false;
    case SettingsLoad::File::kRejected: break;
  }
  // On success gives the path of the copy, used in the message.
  auto kept = platform::keep_rejected_copy(load.path, load.rejected_bytes);
  if (!kept) {
    util::write_diagnostic(kSettingsPrefix,
                           fmt::format("{} is not acceptable ({}) and cannot be kept: {}{}", path,
                                       load.problem, kept.error(), left_alone));
    return false;
  }
  util::write_diagnostic(
      kSettingsPrefix,
      fmt::format("{} is not acceptable ({}); running on the default settings, the file is kept "
                  "as {}",
                  path, load.problem, util::path_to_text(*kept)));
  return true;
}

void remove_stale_temporaries(shell::App& app) {
  auto dir = app.config_dir();
  if (!dir) return;
  // "<file>.<pid>.tmp": a write of another process that ended before its rename. One of this
  // process comes from the image before a restart: nothing of ours is being written yet.
  const std::string prefix = fmt::format("{}.", kSettingsFileName);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, error)) {
    const std::string name = entry.path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // The text between the prefix and ".tmp" (4 characters): "settings.json.4321.tmp" gives
    // "4321".
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole text must be a positive number; anything else is left alone.
    if (parsed != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // kill with signal 0 only probes: success, or any error other than ESRCH such as EPERM, means
    // the process may exist, so its file is kept.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code ignored;
    // Only regular files are removed; errors from the check and the unlink are ignored.
    if (entry.is_regular_file(ignored)) ::unlink(entry.path().c_str());
  }
}

Settings settings_snapshot(shell::App& app) { return app.state<SettingsState>().snapshot(); }

std::expected<void, std::string> save_settings(shell::App& app, Settings settings) {
  SettingsState& state = app.state<SettingsState>();
  // The change lock is held until return, so a whole save never overlaps a modify_settings.
  auto changing = state.lock_changes();
  return store_settings(app, state, std::move(settings));
}

std::expected<Settings, std::string> modify_settings(shell::App& app,
                                                     const SettingsChange& change) {
  SettingsState& state = app.state<SettingsState>();
  auto changing = state.lock_changes();
  // Taken under the change lock, so no other change can land between this read and the write
  // below.
  Settings next = state.snapshot();
  // A refusal writes nothing and returns the change's own error text.
  if (auto changed = change(next); !changed) return std::unexpected(std::move(changed.error()));
  // Copied before `next` is moved into the store, so the caller gets exactly what was saved.
  Settings saved = clone_settings(next);
  if (auto stored = store_settings(app, state, std::move(next)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return saved;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes) {
  // A bare file name has an empty parent path and is refused before anything is written.
  if (target.parent_path().empty()) return std::unexpected("settings path has no directory");
  platform::FileWrite how;
  how.mode = 0600;
  how.create_private_folders = true;
  return platform::write_file_durably(target, bytes, how);
}

}  // namespace brimlow::settings
