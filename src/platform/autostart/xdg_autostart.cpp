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
#include "util/os_error.hpp"

namespace brimlow::platform {
namespace {

namespace fs = std::filesystem;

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

// Replaces `path` through a temporary sibling, so a reader never sees half an entry.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view text) {
  std::string temp = path.native() + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot write {}: {}", path.native(), util::os_error_text(errno)));
  int error = 0;
  std::string_view rest = text;
  while (!rest.empty() && error == 0) {
    ssize_t written = write(fd, rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    return std::unexpected(
        fmt::format("cannot write {}: {}", path.native(), util::os_error_text(error)));
  }
  if (int dir = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(AutostartEntry entry) : entry_(std::move(entry)) {}

  std::expected<void, std::string> enable() override {
    auto text = desktop_entry_text(entry_);
    if (!text) return std::unexpected(text.error());
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) {
      return std::unexpected(fmt::format("cannot create {}: {} (os error {})",
                                         path->parent_path().native(), error.message(),
                                         error.value()));
    }
    return write_atomically(*path, *text);
  }

  std::expected<void, std::string> disable() override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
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
    if (stat(path->c_str(), &info) == 0) return S_ISREG(info.st_mode);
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
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(fmt::format("cannot find the program's own path: {} (os error {})",
                                       error.message(), error.value()));
  }
  return make_xdg_autostart({std::move(id), std::move(name), std::move(program), std::move(args)});
}

}  // namespace brimlow::platform
