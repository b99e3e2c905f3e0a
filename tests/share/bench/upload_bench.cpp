// Hand-run benchmark of a 25 MB upload to a loopback share server (not a test; prints medians).
//   upload_bench [RUNS]
//   upload_bench bound [RUNS]   how far past a 2 s bound an upload ends whose chunk never answers
// Rows: our whole upload (limits cached, init with the file's SHA-256, 100 chunks of 256 KiB,
// complete, history saved), and the curl program sending the same 100 chunks in one run with the
// same headers. Memory: the process's peak resident size during an upload beyond its size with
// the file in memory before it. The server runs in a child process, so its copies do not count.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/services.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"
#include "share/share_server.hpp"
#include "support/bench_timing.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace brimlow;
using Clock = std::chrono::steady_clock;
using brimlow::test::median;
using brimlow::test::since;

constexpr std::size_t kFileBytes = 26'214'400;
constexpr std::size_t kChunkBytes = 262'144;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bound_only = argc > 1 && std::string(argv[1]) == "bound";
  const int runs_arg = bound_only ? 2 : 1;
  const int runs = argc > runs_arg ? std::max(1, std::atoi(argv[runs_arg])) : 9;
  int ports[2];
  if (::pipe(ports) != 0) return 1;
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    share::test::ShareServer server;
    if (bound_only)
      server.script("chunk", std::vector<share::test::Scripted>(100, {.stall = true}));
    const int port = server.port();
    (void)::write(ports[1], &port, sizeof port);
    ::pause();
    return 0;
  }
  int port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) return 1;
  const std::string address = fmt::format("http://127.0.0.1:{}", port);

  test::TempDir temp;
  ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
  auto app = std::make_shared<shell::MemoryApp>(temp.path() / "config");
  settings::Settings initial = settings::load_settings(*app);
  initial.upload_server = address;
  initial.install_id = "bench";
  app->manage<settings::SettingsState>(std::move(initial));
  app->manage<platform::Services>();
  app->manage<share::ShareState>();

  std::vector<std::uint8_t> file(kFileBytes);
  for (std::size_t i = 0; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  share::UploadRequest request{file, "bench.png", "image/png", share::ShareKind::kImage};
  if (bound_only) {
    constexpr auto kBound = std::chrono::milliseconds(2000);
    std::vector<double> past;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      auto given_up = share::upload_with_time_limit(app, request, kBound);
      past.push_back(since(start) - static_cast<double>(kBound.count()));
      if (given_up || given_up.error().code != "network") return 1;
    }
    fmt::print(
        "stalled chunk, bound 2000 ms, {} runs: ended {:.1f} ms past the bound (median), {:.1f} ms "
        "at most\n",
        runs, median(past), *std::max_element(past.begin(), past.end()));
    ::kill(server_pid, SIGTERM);
    ::waitpid(server_pid, nullptr, 0);
    return 0;
  }
  if (auto warm = share::upload_with_time_limit(app, request); !warm) {
    fmt::print(stderr, "upload failed: {}\n", warm.error().message);
    return 1;
  }

  std::vector<double> ours, theirs, extra_kib;
  for (int i = 0; i < runs; ++i) {
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const auto start = Clock::now();
    auto link = share::upload_with_time_limit(app, request);
    ours.push_back(since(start));
    extra_kib.push_back(static_cast<double>(status_kib("VmHWM:") - before));
    if (!link) return 1;
  }

  // The same chunks through the curl program, one run with connection reuse.
  std::vector<std::string> curl{"curl", "-s", "-o", "/dev/null"};
  for (std::size_t index = 0; index * kChunkBytes < kFileBytes; ++index) {
    const auto chunk = temp.path() / fmt::format("chunk{}", index);
    std::ofstream(chunk, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data() + index * kChunkBytes), kChunkBytes);
    if (index > 0) curl.insert(curl.end(), {"--next", "-s", "-o", "/dev/null"});
    curl.insert(curl.end(), {"-X", "PUT", "-H", "X-Brimlow-Client: brimlow-desktop/1.2.1 (linux)",
                             "-H", "Accept: application/json", "-H", "X-Brimlow-Install: bench",
                             "-H", "Authorization: Bearer upload-token", "-H",
                             "Content-Type: application/octet-stream", "-H",
                             "Expect:", "--data-binary", "@" + chunk.string(),
                             fmt::format("{}/api/upload/up-1/chunks/{}", address, index)});
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (run(curl) != 0) return 1;
    theirs.push_back(since(start));
  }

  fmt::print("25 MB upload, {} runs, medians\n", runs);
  fmt::print("  ours (limits cached, hash, init, 100 chunks, complete, history) {:8.1f} ms\n",
             median(ours));
  fmt::print("  curl program, the same 100 chunks in one run                   {:8.1f} ms\n",
             median(theirs));
  fmt::print("  ratio ours / curl                                              {:8.2f}\n",
             median(ours) / median(theirs));
  fmt::print(
      "  peak resident beyond the file in memory                        {:8.0f} KiB (one chunk is "
      "{} KiB)\n",
      median(extra_kib), kChunkBytes / 1024);
  fmt::print("  resident with the file in memory {} KiB, of which the file {} KiB\n",
             status_kib("VmRSS:"), kFileBytes / 1024);
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  return 0;
}
