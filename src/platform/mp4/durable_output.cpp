#include "platform/mp4/durable_output.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/durable_file.hpp"

namespace brimlow::platform::libav {
namespace {

// Large writes: a recording is copied at the speed of the disk, in few system calls.
constexpr int kBufferBytes = 1 << 20;

}  // namespace

struct DurableOutput::Callbacks {
#if LIBAVFORMAT_VERSION_MAJOR < 61
  using Bytes = std::uint8_t*;
#else
  using Bytes = const std::uint8_t*;
#endif
  static int write(void* self, Bytes bytes, int size);
  static std::int64_t seek(void* self, std::int64_t offset, int whence);
};

std::expected<std::unique_ptr<DurableOutput>, int> DurableOutput::create(
    const std::filesystem::path& target) {
  std::filesystem::path file =
      target.parent_path() / ("." + target.filename().string() + ".joining");
  // Made afresh and never through a link: a leftover is an earlier write's, cut short.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::unique_ptr<DurableOutput> output(new DurableOutput(fd, std::move(file), target));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer) {
    output->io_ = avio_alloc_context(buffer, kBufferBytes, 1, output.get(), nullptr,
                                     &Callbacks::write, &Callbacks::seek);
  }
  if (!output->io_) {
    av_free(buffer);
    return std::unexpected(ENOMEM);
  }
  return output;
}

DurableOutput::~DurableOutput() {
  if (io_) {
    av_freep(static_cast<void*>(&io_->buffer));
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(file_.c_str());
}

int DurableOutput::fail(int code) {
  if (error_ == 0) error_ = code;
  return AVERROR(code);
}

int DurableOutput::Callbacks::write(void* self, Bytes bytes, int size) {
  auto* output = static_cast<DurableOutput*>(self);
  int left = size;
  while (left > 0) {
    const ssize_t written = ::write(output->fd_, bytes, static_cast<std::size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    // A write that stores nothing without an error is a full disk by another name.
    if (written <= 0) return output->fail(written < 0 ? errno : ENOSPC);
    bytes += written;
    left -= static_cast<int>(written);
  }
  return size;
}

std::int64_t DurableOutput::Callbacks::seek(void* self, std::int64_t offset, int whence) {
  auto* output = static_cast<DurableOutput*>(self);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(output->fd_, &info) != 0) return output->fail(errno);
    return info.st_size;
  }
  const off_t at = ::lseek(output->fd_, offset, whence & ~AVSEEK_FORCE);
  if (at < 0) return output->fail(errno);
  return at;
}

std::expected<void, int> DurableOutput::place() {
  avio_flush(io_);
  if (error_ != 0) return std::unexpected(error_);
  if (io_->error < 0) return std::unexpected(AVUNERROR(io_->error));
  if (::fsync(fd_) != 0) return std::unexpected(errno);
  const int fd = fd_;
  fd_ = -1;
  // A close may tell of a write that failed late (a network file system).
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  if (::rename(file_.c_str(), target_.c_str()) != 0) return std::unexpected(errno);
  placed_ = true;
  if (auto flushed = flush_folder(target_.parent_path()); !flushed) {
    return std::unexpected(flushed.error());
  }
  return {};
}

}  // namespace brimlow::platform::libav
