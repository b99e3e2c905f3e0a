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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/single_instance/hand_over_message.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "util/os_error.hpp"

namespace brimlow::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a later start keeps trying to reach an instance that holds the lock (it may still be
// starting, or be ending), and how long either side waits for the other's bytes.
constexpr auto kReachLimit = std::chrono::seconds(5);
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// Later starts heard at the same time; more wait in the listen backlog.
constexpr std::size_t kMaxConnections = 32;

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

// One later start being heard: its bytes so far and the moment it is given up.
struct Connection {
  Fd fd;
  Clock::time_point deadline;
  std::string bytes;
  std::size_t expected = kHandOverHeaderBytes;  // header first, then header and payload
  bool header_read = false;
};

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

  ~UnixInstanceListener() override { stop_listening(); }

  void stop_listening() override {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0) {
      // The eventfd cannot be full after one write; nothing else can fail here.
    }
    thread_.join();
    listener_.reset();
    // Still ours: the lock is held until `lock_` closes, with this object.
    unlink(socket_path_.c_str());
  }

 private:
  // Every connection is read as its bytes come, each with its own time limit, so a start that
  // stalls delays no other.
  void serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> waits;
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });
      waits.clear();
      waits.push_back({wake_.get(), POLLIN, 0});
      // Beyond the limit, new connections wait in the backlog until one of these ends.
      if (connections.size() < kMaxConnections) waits.push_back({listener_.get(), POLLIN, 0});
      auto next = Clock::time_point::max();
      for (const Connection& c : connections) {
        waits.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const int timeout = connections.empty() ? -1 : std::max(remaining_ms(next), 1);
      if (poll(waits.data(), waits.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[0].revents != 0) return;
      std::size_t first_connection = 1;
      if (connections.size() < kMaxConnections) {
        first_connection = 2;
        if (waits[1].revents != 0) accept_one(connections);
      }
      // Connections accepted just now are not in `waits`; poll sees them next time round.
      std::vector<bool> finished(connections.size(), false);
      for (std::size_t i = first_connection; i < waits.size(); ++i) {
        const std::size_t at = i - first_connection;
        if (waits[i].revents != 0) finished[at] = !read_some(connections[at]);
      }
      for (std::size_t i = finished.size(); i-- > 0;) {
        if (finished[i]) connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  void accept_one(std::vector<Connection>& connections) {
    Fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      return;
    }
    connections.push_back({std::move(fd), Clock::now() + kReadLimit, {}});
  }

  // Reads what has arrived; false once the connection is done with (taken, refused or gone).
  // Anything unexpected closes it without an answer.
  bool read_some(Connection& c) {
    for (;;) {
      const std::size_t old_size = c.bytes.size();
      c.bytes.resize(c.expected);
      const ssize_t got = recv(c.fd.get(), c.bytes.data() + old_size, c.expected - old_size, 0);
      if (got < 0) {
        c.bytes.resize(old_size);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.bytes.resize(old_size + static_cast<std::size_t>(got));
      if (got == 0) return false;
      if (c.bytes.size() < c.expected) continue;
      if (c.header_read) return take(c);
      auto payload_size = read_hand_over_header(c.bytes);
      if (!payload_size) return false;
      c.header_read = true;
      c.expected = kHandOverHeaderBytes + *payload_size;
      if (*payload_size == 0) return take(c);
    }
  }

  // The whole message is in: answer, then act. A start that gave up meanwhile has shut its end,
  // so the answer cannot be sent and its request is dropped: a start that got no answer ran
  // nothing here, and may run it itself once this instance has ended.
  bool take(Connection& c) {
    auto start = decode_hand_over_payload(std::string_view(c.bytes).substr(kHandOverHeaderBytes));
    if (!start) return false;
    pollfd gone{c.fd.get(), POLLRDHUP, 0};
    if (poll(&gone, 1, 0) != 0) return false;
    if (send(c.fd.get(), &kHandOverAccepted, 1, MSG_NOSIGNAL) != 1) return false;
    if (post_) {
      post_([handler = on_second_start_, start = std::move(*start)]() mutable {
        if (handler) handler(std::move(start));
      });
    } else if (on_second_start_) {
      on_second_start_(std::move(*start));
    }
    return false;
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
        fmt::format("cannot remove {}: {}", socket_path.native(), util::os_error_text(errno)));
  }
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid())
    return std::unexpected(fmt::format("cannot open a socket: {}", util::os_error_text(errno)));
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      listen(listener.get(), 16) != 0) {
    return std::unexpected(
        fmt::format("cannot listen on {}: {}", socket_path.native(), util::os_error_text(errno)));
  }
  Fd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake.valid())
    return std::unexpected(fmt::format("cannot open an eventfd: {}", util::os_error_text(errno)));
  try {
    return std::make_unique<UnixInstanceListener>(
        std::move(lock), std::move(listener), std::move(wake), socket_path,
        std::move(request.on_second_start), std::move(request.post));
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("cannot start the hand-over thread: {}", error.what()));
  }
}

enum class Reach {
  kHandedOver,
  kNotListening,  // nobody accepts: the instance is starting, has ended, or takes no connections
  kClosed,        // the connection ended without an answer: the instance refused, or ended
  kSilent,        // no answer within the read limit
};

// Waits for the instance's one-byte answer; kClosed also for a byte that is not the answer.
Reach await_answer(int fd, Clock::time_point deadline) {
  char answer = 0;
  for (;;) {
    const ssize_t got = recv(fd, &answer, 1, 0);
    if (got == 1) return answer == kHandOverAccepted ? Reach::kHandedOver : Reach::kClosed;
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Reach::kClosed;
    pollfd wait{fd, POLLIN, 0};
    const int ms = remaining_ms(deadline);
    if (ms == 0) return Reach::kSilent;
    if (poll(&wait, 1, ms) < 0 && errno != EINTR) return Reach::kClosed;
  }
}

// Connects to the running instance and sends the message; kNotListening when nobody accepts.
// Whatever the outcome, the instance either took the request or never will: a start without an
// answer shuts its end before it looks for the answer a last time, and the instance acts only on
// an answer it could send (the kernel queues the byte or refuses it, never both).
std::expected<Reach, std::string> hand_over(const std::filesystem::path& socket_path,
                                            std::string_view message) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  // Non-blocking from the start: a connect to an instance whose backlog is full (it stopped taking
  // connections) fails at once instead of waiting for it without end.
  Fd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection.valid())
    return std::unexpected(fmt::format("cannot open a socket: {}", util::os_error_text(errno)));
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
      0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Reach::kNotListening;
    return std::unexpected(
        fmt::format("cannot reach the running instance: {}", util::os_error_text(errno)));
  }
  auto deadline = Clock::now() + kReadLimit;
  Reach reached = Reach::kClosed;
  if (write_all(connection.get(), message, deadline)) {
    reached = await_answer(connection.get(), deadline);
  } else if (remaining_ms(deadline) == 0) {
    reached = Reach::kSilent;
  }
  if (reached == Reach::kHandedOver) return reached;
  shutdown(connection.get(), SHUT_RDWR);
  char answer = 0;
  if (recv(connection.get(), &answer, 1, 0) == 1 && answer == kHandOverAccepted) {
    return Reach::kHandedOver;
  }
  return reached;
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
  bool created = mkdir(folder.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder.native(), util::os_error_text(errno)));
  }
  // The umask may have taken bits from a folder made just now; one found here is used only as
  // it is. /tmp is shared: a folder someone else made there, a link or a folder others may enter
  // is refused.
  if (created && chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(
        fmt::format("cannot make {} private: {}", folder.native(), util::os_error_text(errno)));
  }
  if (lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("cannot read {}: {}", folder.native(), util::os_error_text(errno)));
  }
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(fmt::format("{} is not a folder", folder.native()));
  if (info.st_uid != uid) {
    return std::unexpected(fmt::format("{} belongs to another user", folder.native()));
  }
  if ((info.st_mode & 0777) != 0700) {
    return std::unexpected(fmt::format("{} has mode {:04o}; only 0700 keeps it private",
                                       folder.native(), info.st_mode & 07777));
  }
  return folder;
}

namespace {

// Holds the instance lock when no instance runs (kFree), or hands `self` to the one that holds
// it (kHandedOver). A lock holder that does not listen or answer yet may still be starting, or be
// ending (a killed instance accepts connections until its files close, and closes them without an
// answer): both are tried again until it answers or the lock is free, the start's request then
// untaken.
enum class Outcome { kFree, kHandedOver };

struct LockFiles {
  Fd lock;
  std::filesystem::path socket_path;
};

std::expected<Outcome, std::string> lock_or_hand_over(std::string_view app_id,
                                                      const SecondStart& self, LockFiles& files) {
  auto folder = private_runtime_dir(app_id);
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path lock_path = *folder / "instance.lock";
  files.socket_path = *folder / "instance.sock";
  files.lock = Fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!files.lock.valid()) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", lock_path.native(), util::os_error_text(errno)));
  }
  std::string message;
  auto give_up = Clock::now() + kReachLimit;
  for (;;) {
    if (flock(files.lock.get(), LOCK_EX | LOCK_NB) == 0) return Outcome::kFree;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(
          fmt::format("cannot lock {}: {}", lock_path.native(), util::os_error_text(errno)));
    }
    if (message.empty()) {
      auto encoded = encode_hand_over(self);
      if (!encoded) return std::unexpected(encoded.error());
      message = std::move(*encoded);
    }
    auto reached = hand_over(files.socket_path, message);
    if (!reached) return std::unexpected(reached.error());
    if (*reached == Reach::kHandedOver) return Outcome::kHandedOver;
    if (Clock::now() >= give_up) {
      return std::unexpected(*reached == Reach::kClosed
                                 ? "the running instance did not take the arguments"
                                 : "the running instance does not answer");
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(InstanceRequest request) {
  LockFiles files;
  auto outcome = lock_or_hand_over(request.app_id, request.self, files);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == Outcome::kHandedOver) return InstanceClaim(HandedOver{});
  auto listener = listen_as_running_instance(std::move(files.lock), files.socket_path, request);
  if (!listener) return std::unexpected(listener.error());
  return InstanceClaim(std::move(*listener));
}

std::expected<RunningInstance, std::string> hand_over_if_running(std::string_view app_id,
                                                                 const SecondStart& self) {
  LockFiles files;
  auto outcome = lock_or_hand_over(app_id, self, files);
  if (!outcome) return std::unexpected(outcome.error());
  // The lock goes with `files`: whoever starts next claims it.
  return *outcome == Outcome::kHandedOver ? RunningInstance::kHandedOver : RunningInstance::kNone;
}

}  // namespace brimlow::platform
