// The running instance holds an exclusive flock on "instance.lock" for its whole life and listens
// on "instance.sock" beside it. The lock, not the socket file, says whether an instance runs: the
// kernel drops it when the process dies, so a socket file without the lock is stale.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/single_instance/hand_over_message.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace brimlow::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a later start keeps trying to reach an instance that holds the lock (it may still be
// starting), and how long either side waits for the other's bytes.
constexpr auto kReachLimit = std::chrono::seconds(5);
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(fmt::format("the socket path {} is too long", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads exactly `size` bytes from a non-blocking socket before the deadline.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t got = recv(fd, out, size, 0);
    if (got > 0) {
      out += got;
      size -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd wait{fd, POLLIN, 0};
    int ms = remaining_ms(deadline);
    if (ms == 0 || poll(&wait, 1, ms) <= 0) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      int ms = remaining_ms(deadline);
      if (ms == 0 || poll(&wait, 1, ms) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

class UnixInstanceListener final : public InstanceListener {
 public:
  UnixInstanceListener(Fd lock, Fd listener, Fd wake, std::filesystem::path socket_path,
                       SecondStartHandler on_second_start, MainThreadPost post)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socket_path_(std::move(socket_path)),
        on_second_start_(std::move(on_second_start)),
        post_(std::move(post)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~UnixInstanceListener() override {
    std::uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0) {
      // The eventfd cannot be full after one write; nothing else can fail here.
    }
    thread_.join();
    listener_.reset();
    // Still ours: the lock is held until `lock_` closes below.
    unlink(socket_path_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      Fd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.valid()) serve_one(connection.get());
    }
  }

  // One later start, one message. Anything unexpected closes the connection without an answer.
  void serve_one(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      return;
    }
    auto deadline = Clock::now() + kReadLimit;
    char header[kHandOverHeaderBytes];
    if (!read_exact(fd, header, sizeof header, deadline)) return;
    auto payload_size = read_hand_over_header(std::string_view(header, sizeof header));
    if (!payload_size) return;
    std::string payload(*payload_size, '\0');
    if (!read_exact(fd, payload.data(), payload.size(), deadline)) return;
    auto start = decode_hand_over_payload(payload);
    if (!start) return;
    if (post_) {
      post_([handler = on_second_start_, start = std::move(*start)]() mutable {
        if (handler) handler(std::move(start));
      });
    } else if (on_second_start_) {
      on_second_start_(std::move(*start));
    }
    write_all(fd, std::string_view(&kHandOverAccepted, 1), deadline);
  }

  Fd lock_;
  Fd listener_;
  Fd wake_;
  std::filesystem::path socket_path_;
  SecondStartHandler on_second_start_;
  MainThreadPost post_;
  std::thread thread_;
};

std::expected<std::unique_ptr<InstanceListener>, std::string> listen_as_running_instance(
    Fd lock, const std::filesystem::path& socket_path, InstanceRequest& request) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // We hold the lock, so a socket file here was left by an instance that is gone.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        fmt::format("cannot remove {}: {}", socket_path.native(), os_error(errno)));
  }
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid())
    return std::unexpected(fmt::format("cannot open a socket: {}", os_error(errno)));
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      listen(listener.get(), 16) != 0) {
    return std::unexpected(
        fmt::format("cannot listen on {}: {}", socket_path.native(), os_error(errno)));
  }
  Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake.valid())
    return std::unexpected(fmt::format("cannot open an eventfd: {}", os_error(errno)));
  try {
    return std::make_unique<UnixInstanceListener>(
        std::move(lock), std::move(listener), std::move(wake), socket_path,
        std::move(request.on_second_start), std::move(request.post));
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("cannot start the hand-over thread: {}", error.what()));
  }
}

enum class Reach { kHandedOver, kNotListening };

// Connects to the running instance and sends the message; kNotListening when nobody accepts.
std::expected<Reach, std::string> hand_over(const std::filesystem::path& socket_path,
                                            std::string_view message) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  Fd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid())
    return std::unexpected(fmt::format("cannot open a socket: {}", os_error(errno)));
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
      0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Reach::kNotListening;
    return std::unexpected(fmt::format("cannot reach the running instance: {}", os_error(errno)));
  }
  int flags = fcntl(connection.get(), F_GETFL);
  fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK);
  auto deadline = Clock::now() + kReadLimit;
  char answer = 0;
  if (!write_all(connection.get(), message, deadline) ||
      !read_exact(connection.get(), &answer, 1, deadline) || answer != kHandOverAccepted) {
    return std::unexpected("the running instance did not take the arguments");
  }
  return Reach::kHandedOver;
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view app_id) {
  uid_t uid = geteuid();
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && runtime[0] == '/' && lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == uid) {
    folder = std::filesystem::path(runtime) / std::string(app_id);
  } else {
    folder = fmt::format("/tmp/{}-{}", app_id, uid);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", folder.native(), os_error(errno)));
  }
  // /tmp is shared: a folder someone else made there, or a link, must not be used.
  if (lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("cannot read {}: {}", folder.native(), os_error(errno)));
  }
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} is not a folder", folder.native()));
  if (info.st_uid != uid) {
    return std::unexpected(fmt::format("{} belongs to another user", folder.native()));
  }
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("cannot make {} private: {}", folder.native(), os_error(errno)));
  }
  return folder;
}

std::expected<InstanceClaim, std::string> claim_single_instance(InstanceRequest request) {
  auto folder = private_runtime_dir(request.app_id);
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path lock_path = *folder / "instance.lock";
  std::filesystem::path socket_path = *folder / "instance.sock";
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return std::unexpected(fmt::format("cannot open {}: {}", lock_path.native(), os_error(errno)));
  }
  std::string message;
  auto give_up = Clock::now() + kReachLimit;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listener = listen_as_running_instance(std::move(lock), socket_path, request);
      if (!listener) return std::unexpected(listener.error());
      return InstanceClaim(std::move(*listener));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(
          fmt::format("cannot lock {}: {}", lock_path.native(), os_error(errno)));
    }
    if (message.empty()) {
      auto encoded = encode_hand_over(request.self);
      if (!encoded) return std::unexpected(encoded.error());
      message = std::move(*encoded);
    }
    auto reached = hand_over(socket_path, message);
    if (!reached) return std::unexpected(reached.error());
    if (*reached == Reach::kHandedOver) return InstanceClaim(HandedOver{});
    // The lock holder has not bound its socket yet, or has just ended: try both again.
    if (Clock::now() >= give_up) return std::unexpected("the running instance does not answer");
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace brimlow::platform
