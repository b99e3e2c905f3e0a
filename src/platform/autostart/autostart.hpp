#pragma once
// Start at log-on: a per-user entry that launches the program with its own arguments when the
// user logs in.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brimlow::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Writes (or rewrites) the entry; the program's path may have changed since.
  virtual std::expected<void, std::string> enable() = 0;
  // An entry that does not exist is no error.
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
};

struct AutostartEntry {
  std::string id;    // file name without ".desktop", e.g. "com.brimlow"
  std::string name;  // shown by session managers, e.g. "Brimlow"
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The XDG autostart file "<config home>/autostart/<id>.desktop"; the config home is
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config, looked up on every call.
std::unique_ptr<Autostart> make_xdg_autostart(AutostartEntry entry);

// The same for this process's own executable (/proc/self/exe).
std::expected<std::unique_ptr<Autostart>, std::string> make_xdg_autostart_for_self(
    std::string id, std::string name, std::vector<std::string> args);

// The Exec value: each argument quoted where the Desktop Entry rules need it, then escaped as a
// desktop-file string. Refused for texts a desktop file cannot hold (control characters).
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           std::span<const std::string> args);

std::expected<std::string, std::string> desktop_entry_text(const AutostartEntry& entry);

}  // namespace brimlow::platform
