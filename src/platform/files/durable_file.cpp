#include "platform/files/durable_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::platform {
namespace {

using util::os_error_text;
using util::path_to_text;

// One lock per target file: two writes of one target would share the temporary name.
std::mutex& target_lock(const std::filesystem::path& target) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex> locks;  // few targets; nodes never move
  std::error_code error;
  std::filesystem::path key = std::filesystem::absolute(target, error);
  if (error) key = target;
  std::lock_guard lock(registry_mutex);
  return locks[key.lexically_normal().native()];
}

// Creates the folder and its missing parents, each private to the user. The error text names
// the folder that could not be had.
std::optional<std::string> create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return fmt::format("cannot create {}: {}", path_to_text(p), os_error_text(ENOTDIR));
      }
      break;
    }
    if (errno != ENOENT) {
      return fmt::format("cannot create {}: {}", path_to_text(p), os_error_text(errno));
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    if (::mkdir(p->c_str(), 0700) != 0 && errno != EEXIST) {
      return fmt::format("cannot create {}: {}", path_to_text(*p), os_error_text(errno));
    }
  }
  return std::nullopt;
}

void sync_folder(const std::filesystem::path& folder) {
  // The new file is already in place; a failed flush of the folder only weakens durability
  // after a power loss, so it is not reported as a failed write.
  (void)flush_folder(folder);
}

// Writes and flushes; the error text of the first step that failed.
std::optional<std::string> write_and_flush(int fd, std::string_view bytes) {
  std::optional<std::string> failure = write_all(fd, bytes);
  if (!failure && ::fsync(fd) != 0) failure = os_error_text(errno);
  return failure;
}

std::optional<std::string> close_file(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return os_error_text(errno);
  return std::nullopt;
}

// Moves `from` onto `to`; with kKeep it fails with EEXIST instead of replacing a file.
int place_file(const std::filesystem::path& from, const std::filesystem::path& to,
               Existing existing) {
  if (existing == Existing::kReplace) return ::rename(from.c_str(), to.c_str());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without a no-replace rename: a hard link refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// An unnamed file in `folder`, or -1 where the file system or the system has none. Naming it
// later goes through /proc/self/fd, which needs /proc.
int open_unnamed(const std::filesystem::path& folder, mode_t mode) {
  static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc_mounted) return -1;
  return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives the unnamed file `fd` the name `to`; fails with EEXIST when the name is taken.
int link_unnamed(int fd, const std::filesystem::path& to) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
}

// A new hidden file beside `near`, open for writing; -1 with errno set when none could be made.
int open_sibling(const std::filesystem::path& near, mode_t mode, std::filesystem::path& made) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    made = near;
    made.replace_filename(
        fmt::format(".{}.{}-{}.tmp", near.filename().native(), ::getpid(), counter++));
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The file that a write of `target` replaces: the end of its chain of symbolic links, so that a
// linked file (a dotfile kept in a repository) gets the bytes and the link stays a link. A link
// to a missing file names the file to create. Fails with the errno of a step that fails.
std::expected<std::filesystem::path, int> end_of_links(const std::filesystem::path& target) {
  std::filesystem::path file = target;
  for (int hops = 0; hops < 40; ++hops) {  // the system's own limit on links in a path
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
      if (errno == ENOENT) return file;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(info.st_mode)) return file;
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(file, error);
    if (error) return std::unexpected(error.value());
    file = link.is_absolute() ? link : file.parent_path() / link;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

namespace {
std::atomic<int> folder_flush_failure{0};
}  // namespace

void fail_folder_flushes_for_test(int code) { folder_flush_failure.store(code); }

std::expected<void, int> flush_folder(const std::filesystem::path& folder) {
  if (const int failure = folder_flush_failure.load(); failure != 0) {
    return std::unexpected(failure);
  }
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const int flushed = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (flushed != 0) return std::unexpected(code);
  return {};
}

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (written == 0) return std::string("the write stored no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

std::expected<void, std::string> write_file_durably(const std::filesystem::path& named,
                                                    std::string_view bytes, const FileWrite& how) {
  const std::string shown = path_to_text(named);
  if (how.create_private_folders && !named.parent_path().empty()) {
    if (auto failure = create_private_folders(named.parent_path())) {
      return std::unexpected(fmt::format("cannot write {}: {}", shown, *failure));
    }
  }
  // A replaced file is replaced where it lives; a name that must stay new stays as it is, so a
  // link there counts as taken.
  std::filesystem::path target = named;
  if (how.existing == Existing::kReplace) {
    auto resolved = end_of_links(named);
    if (!resolved) {
      return std::unexpected(
          fmt::format("cannot write {}: {}", shown, os_error_text(resolved.error())));
    }
    target = std::move(*resolved);
  }
  const std::filesystem::path folder = target.parent_path();

  std::lock_guard writing(target_lock(target));
  // "<name>.<pid>.tmp": one per target and process (the lock above), so a later start can tell
  // the leftovers of a process that is gone.
  const std::filesystem::path temporary =
      (folder.empty() ? std::filesystem::path(".") : folder) /
      fmt::format("{}.{}.tmp", target.filename().native(), ::getpid());
  // Made afresh, so that it has the wanted mode: a leftover of a crashed writer keeps its own.
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
  if (fd < 0) {
    return std::unexpected(fmt::format("cannot write {}: {}", shown, os_error_text(errno)));
  }
  std::optional<std::string> failure;
  if (how.exact_mode && ::fchmod(fd, how.mode) != 0) failure = os_error_text(errno);
  if (!failure) failure = write_and_flush(fd, bytes);
  if (auto closed = close_file(fd); closed && !failure) failure = closed;
  int code = 0;
  if (!failure && place_file(temporary, target, how.existing) != 0) code = errno;
  if (failure || code != 0) {
    ::unlink(temporary.c_str());
    if (failure) return std::unexpected(fmt::format("cannot write {}: {}", shown, *failure));
    if (code == EEXIST) return std::unexpected(fmt::format("{} already exists", shown));
    return std::unexpected(fmt::format("cannot write {}: {}", shown, os_error_text(code)));
  }
  sync_folder(folder);
  return {};
}

std::expected<std::optional<std::filesystem::path>, std::string> write_unique_file_durably(
    const std::filesystem::path& folder, const NameSequence& names, std::string_view bytes,
    mode_t mode) {
  const std::optional<std::string> first = names(1);
  if (!first) return std::optional<std::filesystem::path>();
  const std::filesystem::path first_file = folder / *first;

  std::filesystem::path temporary;  // empty while the file is unnamed
  int fd = open_unnamed(folder, mode);
  if (fd < 0) fd = open_sibling(first_file, mode, temporary);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", path_to_text(first_file), os_error_text(errno)));
  }
  auto discard = [&] {
    ::close(fd);
    if (!temporary.empty()) ::unlink(temporary.c_str());
  };
  if (auto failure = write_and_flush(fd, bytes)) {
    discard();
    return std::unexpected(fmt::format("cannot write {}: {}", path_to_text(first_file), *failure));
  }

  for (int n = 1;; ++n) {
    const std::optional<std::string> name = n == 1 ? first : names(n);
    if (!name) {
      discard();
      return std::optional<std::filesystem::path>();
    }
    const std::filesystem::path file = folder / *name;
    const int placed =
        temporary.empty() ? link_unnamed(fd, file) : place_file(temporary, file, Existing::kKeep);
    if (placed == 0) {
      // Flushed before it was named: the bytes are on the disk whatever the close says.
      (void)::close(fd);
      sync_folder(folder);
      return std::optional<std::filesystem::path>(file);
    }
    if (errno == EEXIST) continue;
    const int code = errno;
    discard();
    return std::unexpected(
        fmt::format("cannot create {}: {}", path_to_text(file), os_error_text(code)));
  }
}

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace brimlow::platform
