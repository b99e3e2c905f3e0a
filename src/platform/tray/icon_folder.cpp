/*
 * Provides a private folder where tray icon PNGs are written and removed by stem. open prefers a
 * per-product subfolder of XDG_RUNTIME_DIR, checked to be a real folder of this user with no group
 * or other permissions. Failing that, it makes a fresh mkdtemp folder under TMPDIR or /tmp; that
 * folder is owned by the IconFolder and deleted with its contents when the object ends. The
 * runtime folder is kept across runs, so remove_leftovers deletes the "tray-*.png" files found
 * there.
 */
#include "platform/tray/icon_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "product.hpp"
#include "util/os_error.hpp"

namespace brimlow::platform {

namespace {

// A real folder (not a link) owned by this user that no one else may enter.
bool is_private_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // lstat makes a link fail the S_ISDIR test; mode bits 077 zero means group and others have no
  // access at all.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::expected<std::filesystem::path, std::string> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The parent is checked before anything is created inside it.
  if (!runtime || runtime[0] != '/' || !is_private_folder(runtime)) {
    return std::unexpected("XDG_RUNTIME_DIR is not a private folder");
  }
  std::filesystem::path folder = std::filesystem::path(runtime) / std::string(kProductIdentifier);
  // EEXIST is accepted here; the check that follows decides whether an existing entry is usable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder.string(), util::os_error_text(errno)));
  }
  if (!is_private_folder(folder)) {
    return std::unexpected(fmt::format("{} is not a private folder", folder.string()));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored in favour of /tmp.
  std::string pattern = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  pattern += "/brimlow-tray-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) {
    return std::unexpected(fmt::format("cannot create a private folder for the tray icons: {}",
                                       util::os_error_text(errno)));
  }
  return std::filesystem::path(name.data());
}

}  // namespace

std::expected<IconFolder, std::string> IconFolder::open() {
  if (auto folder = runtime_folder()) return IconFolder(std::move(*folder), false);
  auto folder = temporary_folder();
  if (!folder) return std::unexpected(folder.error());
  return IconFolder(std::move(*folder), true);
}

void IconFolder::remove_leftovers() {
  // Only the runtime folder is searched, because a mkdtemp folder is new on each open.
  auto folder = runtime_folder();
  if (!folder) return;
  std::error_code error;
  // With the error_code overload, a folder that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(*folder, error)) {
    const std::string name = entry.path().filename().native();
    std::error_code ignored;
    // is_regular_file follows links, so a link to a file passes that test; is_symlink is what
    // excludes it.
    if (name.starts_with("tray-") && name.ends_with(".png") && entry.is_regular_file(ignored) &&
        !entry.is_symlink(ignored)) {
      ::unlink(entry.path().c_str());
    }
  }
}

IconFolder::IconFolder(IconFolder&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {
  // With an empty path and temporary_ false, the moved-from destructor removes nothing.
  other.path_.clear();
}

IconFolder::~IconFolder() {
  if (temporary_ && !path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::expected<void, std::string> IconFolder::write(std::string_view stem,
                                                   std::span<const std::uint8_t> bytes) {
  const auto file = path_ / fmt::format("{}.png", stem);
  int fd = -1;
  // At most two tries: an existing file is unlinked once and the exclusive create is retried.
  // O_EXCL together with O_NOFOLLOW means nothing is ever written through a link at that name.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file left by an earlier run of the same process id: replace it.
    if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(file.c_str());
  }
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot write {}: {}", file.string(), util::os_error_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write is turned into EIO so that the loop cannot spin forever.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(file.c_str());
      return std::unexpected(
          fmt::format("cannot write {}: {}", file.string(), util::os_error_text(code)));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so a failed close removes the partial file too.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(file.c_str());
    return std::unexpected(
        fmt::format("cannot write {}: {}", file.string(), util::os_error_text(code)));
  }
  return {};
}

// A missing file is ignored; the result of unlink is not checked.
void IconFolder::remove(std::string_view stem) {
  ::unlink((path_ / fmt::format("{}.png", stem)).c_str());
}

}  // namespace brimlow::platform
