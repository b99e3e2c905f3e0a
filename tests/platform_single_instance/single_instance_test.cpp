#include "platform/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/single_instance/hand_over_message.hpp"
#include "support/file_lock.hpp"

namespace brimlow::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kAppId = "com.brimlow.test";

// Stands in for the GTK main loop: posted tasks wait here until the test thread runs them.
class MainQueue {
 public:
  MainThreadPost poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      ready_.notify_all();
    };
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Runs posted tasks until `count` have run or the time is up; the number run.
  std::size_t run(std::size_t count, std::chrono::milliseconds limit) {
    std::size_t ran = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ran < count) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
    return ran;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brimlow-si-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    setenv("XDG_RUNTIME_DIR", pattern, 1);
  }
  void TearDown() override { fs::remove_all(runtime_); }

  InstanceRequest request(std::vector<std::string> args, std::string working_dir = "/") {
    return {std::string(kAppId),
            {std::move(args), std::move(working_dir)},
            [this](SecondStart start) { heard_.push_back(std::move(start)); },
            main_.poster()};
  }
  std::unique_ptr<InstanceListener> become_first() {
    auto claim = claim_single_instance(request({"brimlow"}));
    EXPECT_TRUE(claim.has_value()) << claim.error();
    if (!claim || !std::holds_alternative<std::unique_ptr<InstanceListener>>(*claim))
      return nullptr;
    return std::move(std::get<std::unique_ptr<InstanceListener>>(*claim));
  }
  bool hands_over(std::vector<std::string> args, std::string working_dir = "/") {
    auto claim = claim_single_instance(request(std::move(args), std::move(working_dir)));
    EXPECT_TRUE(claim.has_value()) << claim.error();
    return claim && std::holds_alternative<HandedOver>(*claim);
  }
  fs::path socket_path() const { return runtime_ / kAppId / "instance.sock"; }
  fs::path lock_path() const { return runtime_ / kAppId / "instance.lock"; }

  fs::path runtime_;
  MainQueue main_;
  std::vector<SecondStart> heard_;
};

TEST_F(SingleInstanceTest, LaterStartHandsItsArgumentsToTheRunningOneOnTheMainThread) {
  auto first = become_first();
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::status(runtime_ / kAppId).permissions(), fs::perms::owner_all);

  ASSERT_TRUE(hands_over({"/usr/bin/brimlow", "--capture", "two words"}, "/home/me"));
  EXPECT_TRUE(heard_.empty()) << "the handler must wait for the main thread";
  ASSERT_EQ(main_.run(1, 30s), 1u);
  EXPECT_EQ(
      heard_,
      (std::vector<SecondStart>{{{"/usr/bin/brimlow", "--capture", "two words"}, "/home/me"}}));

  // One that stops listening as it ends hears no more, yet holds the place until it has ended:
  // no later start can claim it meanwhile.
  first->stop_listening();
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(test::lock_held(lock_path()));
  // A running instance that ends leaves the place to the next start.
  first.reset();
  EXPECT_FALSE(test::lock_held(lock_path()));
  EXPECT_TRUE(become_first());
  EXPECT_EQ(heard_.size(), 1u);
}

// The command's light start: it hands over to a running instance exactly as a claim does, and
// with none running it leaves the lock free for the full program, which then claims it.
TEST_F(SingleInstanceTest, LightStartHandsOverOrLeavesTheClaimToTheFullProgram) {
  auto none = hand_over_if_running(kAppId, {{"brimlow", "--capture"}, "/"});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, RunningInstance::kNone);
  auto first = become_first();
  ASSERT_TRUE(first) << "the light start must not keep the lock";

  auto handed = hand_over_if_running(kAppId, {{"brimlow", "--capture"}, "/home/me"});
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, RunningInstance::kHandedOver);
  ASSERT_EQ(main_.run(2, 1s), 1u) << "the request is heard exactly once";
  EXPECT_EQ(heard_, (std::vector<SecondStart>{{{"brimlow", "--capture"}, "/home/me"}}));

  // A lock holder that never listens is waited for, then reported, without running anything.
  first.reset();
  const int holder = open((runtime_ / kAppId / "instance.lock").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  auto silent = hand_over_if_running(kAppId, {{"brimlow"}, "/"});
  close(holder);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the running instance does not answer");
}

TEST_F(SingleInstanceTest, SimultaneousFirstStartsElectExactlyOne) {
  constexpr int kStarts = 8;
  std::vector<std::expected<InstanceClaim, std::string>> claims;
  for (int i = 0; i < kStarts; ++i) claims.emplace_back(std::unexpected("not run"));
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      claims[i] = claim_single_instance(request({"brimlow", std::to_string(i)}));
    });
  }
  for (std::thread& t : starts) t.join();

  int running = 0;
  for (const auto& claim : claims) {
    ASSERT_TRUE(claim.has_value()) << claim.error();
    running += std::holds_alternative<std::unique_ptr<InstanceListener>>(*claim) ? 1 : 0;
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(main_.run(kStarts - 1, 30s), static_cast<std::size_t>(kStarts - 1));
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedInstanceIsTakenOver) {
  ASSERT_TRUE(fs::create_directories(runtime_ / kAppId));
  fs::permissions(runtime_ / kAppId, fs::perms::owner_all);
  // A bound socket that nobody listens on, as a killed instance leaves it.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  ASSERT_TRUE(fs::is_socket(socket_path()));

  auto first = become_first();
  ASSERT_TRUE(first);
  ASSERT_TRUE(hands_over({"brimlow", "--record"}));
  EXPECT_EQ(main_.run(1, 30s), 1u);
}

enum class Answer { kAccepted, kClosed, kCannotConnect };

// Sends raw bytes to the running instance, then waits for its answer.
Answer send_raw(const fs::path& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return Answer::kCannotConnect;
  }
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  pollfd wait{fd, POLLIN, 0};
  char answer = 0;
  bool accepted =
      poll(&wait, 1, 5000) == 1 && recv(fd, &answer, 1, 0) == 1 && answer == kHandOverAccepted;
  close(fd);
  return accepted ? Answer::kAccepted : Answer::kClosed;
}

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

TEST_F(SingleInstanceTest, OversizedMalformedAndStalledMessagesAreRefused) {
  auto first = become_first();
  ASSERT_TRUE(first);
  const std::pair<const char*, std::string> refused[] = {
      {"too large", "BRLW" + u32(kMaxHandOverPayloadBytes + 1) + std::string(1024, 'x')},
      {"foreign", "GET / HTTP/1.0\r\n\r\n"},
      {"malformed", "BRLW" + u32(6) + u32(1) + "xx"},
      {"stalled after the header", "BRLW" + u32(64)},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(send_raw(socket_path(), bytes), Answer::kClosed);
  }
  // Arguments beyond the limit are refused by the later start itself.
  auto too_long =
      claim_single_instance(request({"brimlow", std::string(kMaxHandOverPayloadBytes, 'x')}));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "the arguments are too long to hand over to the running instance");

  EXPECT_EQ(main_.pending(), 0u);
  ASSERT_TRUE(hands_over({"brimlow", "--cancel"}));
  ASSERT_EQ(main_.run(1, 30s), 1u);
  EXPECT_EQ(heard_.at(0).args, (std::vector<std::string>{"brimlow", "--cancel"}));
}

// Connects and sends `bytes`, then keeps the connection open without finishing its message.
int stall(const fs::path& path, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(SingleInstanceTest, StalledStartsDelayNoOther) {
  auto first = become_first();
  ASSERT_TRUE(first);
  // Heard one after another, each of these would hold the others up for the whole read limit,
  // longer together than a later start waits for its answer.
  std::vector<int> stalled;
  for (const std::string& bytes : {std::string(), std::string("BR"), "BRLW" + u32(64)}) {
    stalled.push_back(stall(socket_path(), bytes));
    ASSERT_GE(stalled.back(), 0);
  }
  ASSERT_TRUE(hands_over({"brimlow", "--capture"}));
  ASSERT_EQ(main_.run(1, 30s), 1u);
  EXPECT_EQ(heard_.at(0).args, (std::vector<std::string>{"brimlow", "--capture"}));

  for (int fd : stalled) close(fd);
  EXPECT_EQ(main_.pending(), 0u);
}

// What a running instance holds, without its listener: the lock and a socket that takes
// connections into its backlog and answers nothing by itself. Closing them is what the kernel does
// when the instance is killed.
class HeldInstance {
 public:
  explicit HeldInstance(const fs::path& folder, int backlog = 16) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    lock_ = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) return;
    const fs::path path = folder / "instance.sock";
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, backlog) != 0) {
      close(std::exchange(listener_, -1));
    }
  }
  // Ends as a killed instance does: its connections, those still in the backlog with the listener,
  // all unanswered, then the lock.
  ~HeldInstance() {
    for (int fd : connections_) close(fd);
    if (listener_ >= 0) close(listener_);
    if (lock_ >= 0) close(lock_);
  }
  bool holds() const { return lock_ >= 0 && listener_ >= 0; }

  // Waits up to `limit` for a later start to connect.
  bool connected(std::chrono::milliseconds limit) const {
    pollfd waiting{listener_, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
  }
  // Waits up to `limit` for a later start to connect, accepts it and reads its whole message.
  bool read_message(const std::string& message, std::chrono::milliseconds limit) {
    if (!connected(limit)) return false;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    connections_.push_back(fd);
    std::string got(message.size(), '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 30'000) != 1) return false;
      const ssize_t n = recv(fd, got.data() + have, got.size() - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return got == message;
  }
  // Sends the answer on every connection read so far; how many sends went through.
  int answer() {
    int sent = 0;
    for (int fd : connections_) sent += send(fd, &kHandOverAccepted, 1, MSG_NOSIGNAL) == 1;
    return sent;
  }

 private:
  int lock_ = -1;
  int listener_ = -1;
  std::vector<int> connections_;
};

// A killed instance accepts connections until the kernel closes its files, then closes them
// without an answer and lets its lock go. A start caught in that moment runs its request itself:
// the light start leaves the claim to the full program, and the claim becomes the instance. Only an
// answer the instance sent before it ended means the request was taken, and then it is not run
// again.
TEST_F(SingleInstanceTest, AStartWithoutAnAnswerRunsItselfOnceTheInstanceHasEnded) {
  enum class Ending { kUnaccepted, kReadUnanswered, kAnswered };
  const SecondStart self{{"brimlow", "--capture"}, "/"};
  const std::string message = *encode_hand_over(self);
  for (const bool light : {true, false}) {
    for (const Ending ending : {Ending::kUnaccepted, Ending::kReadUnanswered, Ending::kAnswered}) {
      SCOPED_TRACE(::testing::Message()
                   << (light ? "light start" : "claim") << ", ending " << static_cast<int>(ending));
      auto held = std::make_unique<HeldInstance>(runtime_ / kAppId);
      ASSERT_TRUE(held->holds());
      // Whether the start was handed over, or else it may run its request (it holds the claim).
      auto later = std::async(std::launch::async, [&]() -> std::expected<bool, std::string> {
        if (light) {
          auto running = hand_over_if_running(kAppId, self);
          if (!running) return std::unexpected(running.error());
          return *running == RunningInstance::kHandedOver;
        }
        auto claim = claim_single_instance(request(self.args));
        if (!claim) return std::unexpected(claim.error());
        // The claim's own request is its to run; a later start now reaches it.
        if (std::holds_alternative<HandedOver>(*claim)) return true;
        if (!hands_over({"brimlow", "--record"})) return std::unexpected("no hand-over to it");
        return false;
      });
      if (ending == Ending::kUnaccepted) {
        ASSERT_TRUE(held->connected(30s));
      } else {
        ASSERT_TRUE(held->read_message(message, 30s));
      }
      if (ending == Ending::kAnswered) {
        ASSERT_EQ(held->answer(), 1);
      }
      held.reset();

      auto handed_over = later.get();
      ASSERT_TRUE(handed_over) << handed_over.error();
      EXPECT_EQ(*handed_over, ending == Ending::kAnswered);
      const std::size_t heard = main_.run(2, 1s);
      if (!light && ending != Ending::kAnswered) {
        ASSERT_EQ(heard, 1u);
        EXPECT_EQ(heard_.back().args, (std::vector<std::string>{"brimlow", "--record"}));
      } else {
        EXPECT_EQ(heard, 0u);
      }
    }
  }
}

// An instance that lives but never answers: the start says so after a bounded wait, and each try
// it gave up is closed for good, so the instance cannot take the request afterwards either. One
// that takes no connections at all (its backlog full) holds no start up without end.
TEST_F(SingleInstanceTest, AnInstanceThatNeverAnswersIsReportedAndCannotTakeTheRequestLater) {
  const SecondStart self{{"brimlow", "--capture"}, "/"};
  const std::string message = *encode_hand_over(self);
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads each message" : "accepts nothing");
    // A backlog of none is full with the start's first try.
    auto held = std::make_unique<HeldInstance>(runtime_ / kAppId, reads ? 16 : 0);
    ASSERT_TRUE(held->holds());
    auto later = std::async(std::launch::async, [&] { return hand_over_if_running(kAppId, self); });
    int tries = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (later.wait_for(reads ? 0s : 20ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      if (reads) tries += held->read_message(message, 20ms);
    }
    const bool ended = later.wait_for(0s) == std::future_status::ready;
    if (!ended) held.reset();  // ending the instance lets a start stuck on it go
    ASSERT_TRUE(ended) << "the start waits without end";
    auto silent = later.get();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "the running instance does not answer");
    if (reads) {
      EXPECT_GE(tries, 1);
    }
    EXPECT_EQ(held->answer(), 0);
  }
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = become_first();
  ASSERT_TRUE(first);
  // Open the way through the file system, so only the peer check stands in between.
  fs::permissions(runtime_, fs::perms::all);
  fs::permissions(runtime_ / kAppId, fs::perms::all);
  fs::permissions(socket_path(), fs::perms::all);
  std::string message = *encode_hand_over({{"brimlow", "--capture"}, "/"});
  std::string path = socket_path();

  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    Answer answer = send_raw(path, message);
    _exit(answer == Answer::kAccepted ? 0 : answer == Answer::kClosed ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: accepted, 2: could not connect, 3: could not switch";
  EXPECT_EQ(main_.pending(), 0u);
}

TEST_F(SingleInstanceTest, RuntimeFolderIsPrivateToTheUser) {
  const std::string fallback = "/tmp/" + std::string(kAppId) + "-" + std::to_string(geteuid());
  fs::remove_all(fallback);

  // Without a usable XDG_RUNTIME_DIR the folder goes to /tmp under the user's id.
  for (const char* runtime : {static_cast<const char*>(nullptr), "relative/run"}) {
    SCOPED_TRACE(runtime ? runtime : "unset");
    if (runtime) {
      setenv("XDG_RUNTIME_DIR", runtime, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = private_runtime_dir(kAppId);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, fallback);
    EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
  }

  // A folder of ours that others may enter, a link or a file is refused, not repaired: someone
  // may already have been inside.
  fs::permissions(fallback, fs::perms::all);
  EXPECT_EQ(private_runtime_dir(kAppId).error(),
            fallback + " has mode 0777; only 0700 keeps it private");
  fs::remove_all(fallback);
  fs::create_directory_symlink(runtime_, fallback);
  EXPECT_EQ(private_runtime_dir(kAppId).error(), fallback + " is not a folder");
  fs::remove(fallback);

  if (geteuid() == 0) {
    fs::create_directory(fallback);
    ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(private_runtime_dir(kAppId).error(), fallback + " belongs to another user");
  }
  fs::remove_all(fallback);
}

}  // namespace
}  // namespace brimlow::platform
