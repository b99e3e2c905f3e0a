#pragma once
// A System V shared-memory segment attached here and on the X server, for MIT-SHM grabs. It is
// marked for removal as soon as the server has attached it, so it vanishes with the last of the
// two, even after a crash.

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

namespace brimlow::platform {

struct ShmAttachment {
  xcb_shm_seg_t seg = 0;
  std::uint8_t* data = nullptr;
};

// Whether every page is written once before the server attaches the segment, so that the first
// grabs do not pay for the page faults.
enum class TouchPages { kNo, kYes };

inline std::expected<ShmAttachment, std::string> attach_shared_memory(xcb_connection_t* c,
                                                                      std::size_t bytes,
                                                                      TouchPages touch) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    return std::unexpected(fmt::format("cannot make a shared-memory segment of {} bytes: {}", bytes,
                                       std::strerror(errno)));
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    const int saved = errno;
    shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(
        fmt::format("cannot map a shared-memory segment: {}", std::strerror(saved)));
  }
  if (touch == TouchPages::kYes) std::memset(address, 0, bytes);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
  shmctl(id, IPC_RMID, nullptr);
  if (error || xcb_connection_has_error(c)) {
    std::free(error);
    shmdt(address);
    return std::unexpected(std::string("the X server cannot attach shared memory"));
  }
  return ShmAttachment{seg, static_cast<std::uint8_t*>(address)};
}

inline void detach_shared_memory(xcb_connection_t* c, const ShmAttachment& attachment) {
  xcb_shm_detach(c, attachment.seg);
  xcb_flush(c);
  shmdt(attachment.data);
}

}  // namespace brimlow::platform
