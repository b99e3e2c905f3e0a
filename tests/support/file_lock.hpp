#pragma once
// Whether a lock file is held: by another process, or in this one through another open of it.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace brimlow::test {

// True when `file` exists and its exclusive flock cannot be taken now; the probe's own lock, when
// it got one, is let go at once.
inline bool lock_held(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace brimlow::test
