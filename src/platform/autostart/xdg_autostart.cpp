/*
 * Keeps the autostart entry as a desktop file under the user's config folder. enable writes the
 * text from desktop_entry_text, disable deletes the file, and is_enabled checks that a regular
 * file is there. Every call works out the path anew through entry_path and config_home, so the
 * next call sees a changed XDG_CONFIG_HOME or HOME. make_xdg_autostart_for_self fills in the
 * program from the /proc/self/exe link.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/autostart/autostart.hpp"
#include "platform/files/durable_file.hpp"
#include "util/os_error.hpp"

namespace brimlow::platform {
namespace {

namespace fs = std::filesystem;

// The lookup order is $XDG_CONFIG_HOME, then $HOME/.config, then the password database's home
// folder plus .config. With XDG_CONFIG_HOME=conf and HOME=/home/u, the result is /home/u/.config.
std::expected<fs::path, std::string> config_home() {
  // The base directory rules accept only absolute paths; anything else is ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return fs::path(config);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return fs::path(home) / ".config";
  if (const passwd* user = getpwuid(getuid()); user && user->pw_dir && user->pw_dir[0] == '/') {
    return fs::path(user->pw_dir) / ".config";
  }
  return std::unexpected("cannot find the home folder");
}

// Replaces `path` durably, so a reader never sees half an entry.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view text) {
  FileWrite how;
  how.mode = 0644;
  how.exact_mode = true;
  return write_file_durably(path, text, how);
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(AutostartEntry entry) : entry_(std::move(entry)) {}

  std::expected<void, std::string> enable() override {
    // The text is built before any file work, so a refused name or argument leaves an existing
    // entry untouched.
    auto text = desktop_entry_text(entry_);
    if (!text) return std::unexpected(text.error());
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // This creates autostart and any missing parent folders; a folder that already exists is no
    // error.
    fs::create_directories(path->parent_path(), error);
    if (error) {
      return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().native(),
                                         util::os_error_text(error)));
    }
    return write_atomically(*path, *text);
  }

  std::expected<void, std::string> disable() override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // A missing file counts as already disabled, and errno is read only when unlink has failed.
    if (unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          fmt::format("cannot remove {}: {}", path->native(), util::os_error_text(errno)));
    }
    return {};
  }

  std::expected<bool, std::string> is_enabled() const override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    struct stat info {};
    // Something other than a regular file at the path, such as a folder, reads as not enabled.
    if (stat(path->c_str(), &info) == 0) return S_ISREG(info.st_mode);
    // ENOTDIR covers a path part that is not a folder, for example autostart being a plain file;
    // that also means there is no entry.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(
        fmt::format("cannot read {}: {}", path->native(), util::os_error_text(errno)));
  }

 private:
  std::expected<fs::path, std::string> entry_path() const {
    auto home = config_home();
    if (!home) return std::unexpected(home.error());
    return *home / "autostart" / (entry_.id + ".desktop");
  }

  AutostartEntry entry_;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(AutostartEntry entry) {
  return std::make_unique<XdgAutostart>(std::move(entry));
}

std::expected<std::unique_ptr<Autostart>, std::string> make_xdg_autostart_for_self(
    std::string id, std::string name, std::vector<std::string> args) {
  std::error_code error;
  // The entry gets the resolved executable path, not the name the process was started by.
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(
        fmt::format("cannot find the program's own path: {}", util::os_error_text(error)));
  }
  return make_xdg_autostart({std::move(id), std::move(name), std::move(program), std::move(args)});
}

}  // namespace brimlow::platform
