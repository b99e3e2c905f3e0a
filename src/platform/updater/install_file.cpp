// Putting a verified package in place of the running executable.
#include <fmt/format.h>

#include "platform/files/durable_file.hpp"
#include "platform/updater/updater.hpp"

namespace brimlow::platform {

std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
  // An empty or relative path is refused before anything is written; for example, "bin/app" fails
  // here.
  if (target.empty() || !target.is_absolute()) {
    return std::unexpected(fmt::format("the program's path {} is not absolute", target.string()));
  }
  // Mode 0755 with exact_mode set gives the written file execute permission for owner, group and
  // others.
  FileWrite how;
  how.mode = 0755;
  how.exact_mode = true;  // a program, whatever the umask says
  return write_file_durably(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), how);
}

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::error_code error;
  // Reads the Linux /proc/self/exe link to find the running program's path; on failure the error
  // code's message comes back as text.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::unexpected(fmt::format("cannot read the program's path: {}", error.message()));
  return path;
}

}  // namespace brimlow::platform
