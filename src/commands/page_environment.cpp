#include "commands/page_environment.hpp"

#include "util/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace brimlow::commands {
namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] != '\0';
}

// The kind of desktop session, from the variables the session manager sets. The program itself
// always talks to an X server (XWayland in a Wayland session).
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::string_view(type) == "wayland") return true;
  return is_set("WAYLAND_DISPLAY");
}

}  // namespace

std::string debug_options_json() {
  return fmt::format(R"({{"enabled":{},"dumpDir":null,"autoSelect":null,"autoAction":null}})",
                     util::debug_enabled());
}

std::string platform_info_json() {
  return fmt::format(
      R"({{"os":"linux","screenPermission":true,"micPermission":"unknown","wayland":{},"installIssue":null}})",
      wayland_session());
}

}  // namespace brimlow::commands
