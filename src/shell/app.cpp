#include "shell/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "product.hpp"

namespace brimlow::shell {

std::expected<std::filesystem::path, std::string> resolve_config_dir() {
  const std::filesystem::path id{std::string(kProductIdentifier)};
  // XDG says a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / id;
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::unexpected("cannot resolve config dir");
  return std::filesystem::path(home) / ".config" / id;
}

}  // namespace brimlow::shell
