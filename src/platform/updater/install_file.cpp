// Putting a verified package in place of the running executable.
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/updater/updater.hpp"

namespace brimlow::platform {
namespace {

std::string system_error(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(errno));
}

// A name nobody can guess, beside the target: ".<name>.update-<random hex>".
std::filesystem::path fresh_sibling(const std::filesystem::path& target) {
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  std::string suffix;
  for (const auto byte : random) suffix += fmt::format("{:02x}", byte);
  return target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), suffix);
}

}  // namespace

std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes) {
  if (sodium_init() < 0) return std::unexpected(std::string("the random source cannot start"));
  if (target.empty() || !target.is_absolute()) {
    return std::unexpected(fmt::format("the program's path {} is not absolute", target.string()));
  }
  const std::filesystem::path folder = target.parent_path();
  const std::filesystem::path temporary = fresh_sibling(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        0755);
  if (fd < 0) return std::unexpected(system_error("create", temporary));
  auto fail = [&](std::string message) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(message));
  };
  // The mode is meant, whatever the umask says.
  if (::fchmod(fd, 0755) != 0) return fail(system_error("set the mode of", temporary));
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error("write", temporary));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(system_error("flush", temporary));
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(system_error("close", temporary));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string message = system_error("replace", target);
    ::unlink(temporary.c_str());
    return std::unexpected(message);
  }
  // The rename itself is made durable; a failure here leaves the new program in place already.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot read the program's path: {}", error.message()));
  return path;
}

}  // namespace brimlow::platform
