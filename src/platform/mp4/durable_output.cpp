/*
 * Sends a libavformat muxer's output into a hidden, randomly named file beside the target, and
 * moves that file over the target only once it is on the disk. It also flushes files another
 * program wrote. create opens the file and builds the AVIO context, whose write and seek callbacks
 * go straight to the descriptor and record the first errno. write_behind asks the kernel to begin
 * writing every 8 MiB. place then flushes, closes, renames and flushes the folder, in that order.
 * The destructor frees the context and removes the file unless place already renamed it.
 */
#include "platform/mp4/durable_output.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/files/durable_file.hpp"
#include "platform/mp4/durable.hpp"
#include "util/os_error.hpp"

namespace brimlow::platform::libav {
namespace {

// Large writes: a recording is copied at the speed of the disk, in few system calls.
constexpr int kBufferBytes = 1 << 20;

// The disk is asked to write each such stretch as soon as it is written: the flush at the end
// then waits for the last stretch only, not for the whole file.
constexpr std::int64_t kWriteBehindBytes = 8 << 20;

constexpr std::string_view kSuffix = ".joining";
constexpr std::size_t kRandomChars = 6;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A target "/v/clip.mp4" gives ".clip.mp4.", so a working name reads like
// ".clip.mp4.ab12CD.joining".
std::string hidden_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

// What a name's middle holds: random characters of the alphabet.
bool random_middle(std::string_view middle) {
  // remove_leftovers uses this to match only names create could have made. A file sharing the
  // prefix but with another middle is kept.
  return middle.size() == kRandomChars &&
         middle.find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::expected<std::string, int> random_chars() {
  std::array<unsigned char, kRandomChars> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked for, or be interrupted, so the loop runs until
    // all six bytes are in.
    const ssize_t r = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno);
    got += static_cast<std::size_t>(r);
  }
  std::string chars;
  // Each byte picks one of the 62 characters by remainder: byte 200 gives 200 % 62 = 14, which is
  // 'O'.
  for (const unsigned char byte : bytes) chars += kAlphabet[byte % kAlphabet.size()];
  return chars;
}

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
  // A new file, never through a link; a name another write took is passed over.
  std::filesystem::path file;
  int fd = -1;
  // O_EXCL makes a name that is already taken fail with EEXIST, which draws a new middle; attempts
  // 0 to 100 are tried. Any other errno ends the loop at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    auto middle = random_chars();
    if (!middle) return std::unexpected(middle.error());
    file = target.parent_path() / (hidden_prefix(target) + *middle + std::string(kSuffix));
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return std::unexpected(errno);
  }
  // From here on the output owns the descriptor, so the failure return below also closes it and
  // unlinks the file.
  std::unique_ptr<DurableOutput> output(new DurableOutput(fd, std::move(file), target));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer) {
    // Write flag 1 and no read callback. `output.get()` is handed back to both callbacks as
    // `self`.
    output->io_ = avio_alloc_context(buffer, kBufferBytes, 1, output.get(), nullptr,
                                     &Callbacks::write, &Callbacks::seek);
  }
  // If av_malloc failed, buffer is null and av_free does nothing. If only the context failed, the
  // buffer is still freed here.
  if (!output->io_) {
    av_free(buffer);
    return std::unexpected(ENOMEM);
  }
  return output;
}

void DurableOutput::remove_leftovers(const std::filesystem::path& target) {
  const std::string prefix = hidden_prefix(target);
  const std::string fixed = "." + target.filename().string() + std::string(kSuffix);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    const bool ours = name == fixed ||
                      (name.size() == prefix.size() + kRandomChars + kSuffix.size() &&
                       name.starts_with(prefix) && name.ends_with(kSuffix) &&
                       random_middle(std::string_view(name).substr(prefix.size(), kRandomChars)));
    // Unlink failures are ignored. A leftover that cannot be removed simply stays.
    if (ours) ::unlink(entry.path().c_str());
  }
}

DurableOutput::~DurableOutput() {
  if (io_) {
    // libavformat may swap the context's buffer, so the buffer is freed through the context and
    // not through the pointer create allocated.
    av_freep(static_cast<void*>(&io_->buffer));
    avio_context_free(&io_);
  }
  if (fd_ >= 0) ::close(fd_);
  // After a successful place the file's name is the target's, so unlinking it then would delete
  // the recording.
  if (!placed_) ::unlink(file_.c_str());
}

int DurableOutput::fail(int code) {
  // Only the first errno is kept, so the cause that place reports is the earliest failure.
  if (error_ == 0) error_ = code;
  return AVERROR(code);
}

int DurableOutput::Callbacks::write(void* self, Bytes bytes, int size) {
  auto* output = static_cast<DurableOutput*>(self);
  int left = size;
  while (left > 0) {
    // A short write is not an error. The loop continues from where it stopped until every byte is
    // stored.
    const ssize_t written = ::write(output->fd_, bytes, static_cast<std::size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    // A write that stores nothing without an error is a full disk by another name.
    if (written <= 0) return output->fail(written < 0 ? errno : ENOSPC);
    bytes += written;
    left -= static_cast<int>(written);
  }
  // position_ moves by the whole size only after every byte is written.
  output->position_ += size;
  output->write_behind();
  return size;
}

std::int64_t DurableOutput::Callbacks::seek(void* self, std::int64_t offset, int whence) {
  auto* output = static_cast<DurableOutput*>(self);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(output->fd_, &info) != 0) return output->fail(errno);
    return info.st_size;
  }
  // AVSEEK_FORCE is a libavformat flag that lseek does not know, so it is cleared before the call.
  const off_t at = ::lseek(output->fd_, offset, whence & ~AVSEEK_FORCE);
  if (at < 0) return output->fail(errno);
  output->position_ = at;
  return at;
}

void DurableOutput::write_behind() {
  // With started_ at 0, writes that reach 8 MiB request [0, 8 MiB) and move started_ there. After
  // a seek backwards the difference is negative, so nothing is requested.
  if (position_ - started_ < kWriteBehindBytes) return;
  // Only a request: what fails here fails the flush at the end as well.
  (void)::sync_file_range(fd_, started_, position_ - started_, SYNC_FILE_RANGE_WRITE);
  started_ = position_;
}

std::expected<DurableOutput::Placed, int> DurableOutput::place() {
  // Pushes the buffered bytes through the write callback, whose failures land in error_ or
  // io_->error.
  avio_flush(io_);
  if (error_ != 0) return std::unexpected(error_);
  if (io_->error < 0) return std::unexpected(AVUNERROR(io_->error));
  if (::fsync(fd_) != 0) return std::unexpected(errno);
  const int fd = fd_;
  // fd_ is cleared before the close, so the destructor never closes the descriptor a second time,
  // even when this close fails.
  fd_ = -1;
  // A close may tell of a write that failed late (a network file system).
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  // Until this rename succeeds, placed_ stays false and the destructor removes the working file,
  // leaving the target untouched.
  if (::rename(file_.c_str(), target_.c_str()) != 0) return std::unexpected(errno);
  placed_ = true;
  Placed placed;
  // A folder flush that fails does not fail place, because the rename has already put the file in
  // place.
  if (auto flushed = flush_folder(target_.parent_path()); !flushed) {
    placed.folder_error = flushed.error();
  }
  return placed;
}

}  // namespace brimlow::platform::libav

namespace brimlow::platform {

std::expected<void, DurableError> make_durable(const std::filesystem::path& file) {
  auto error = [&](DurableFailure kind, int code, const std::filesystem::path& what) {
    return std::unexpected(
        DurableError{kind, fmt::format("{}: {}", util::os_error_text(code), what.string())});
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(DurableFailure::kFile, errno, file);
  const int flushed = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  const int code = errno;
  ::close(fd);
  if (flushed != 0) return error(DurableFailure::kFile, code, file);
  if (auto folder = flush_folder(file.parent_path()); !folder) {
    // A folder failure reports the folder's path, not the file's.
    return error(DurableFailure::kFolder, folder.error(), file.parent_path());
  }
  return {};
}

}  // namespace brimlow::platform
