// Hand-run benchmark of the updater (not a test; prints medians).
//   update_bench download [RUNS]   30 MB package from a loopback server: download and verify
//                                  against curl fetching it alone, and the memory it takes
//   update_bench install [RUNS]    31 MB package from a loopback server through the update
//                                  area as the install thread runs it (manifest, download with
//                                  progress events, verify, durable replacement), against
//                                  curl -o FILE; and the same without the replacement
//   update_bench restart [RUNS]    on $DISPLAY: download, verify and install a copy of the
//                                  program, then start the installed program until its setup
//                                  step has built the tray and saved the settings
// Key pairs are made with minisign for the run.

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater/updater.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_record.hpp"
#include "shell/app.hpp"
#include "update/update_hooks.hpp"
#include "update/update.hpp"
#include "update/update_manifest.hpp"
#include "support/bench_timing.hpp"
#include "support/loopback_http.hpp"
#include "support/test_servers.hpp"
#include "update/signing.hpp"

// Passed to posix_spawnp so that each spawned curl gets this process's environment as it stands at
// that moment.
extern char** environ;

namespace {

using namespace brimlow;
using Clock = std::chrono::steady_clock;
using brimlow::test::median;
using brimlow::test::since;

// Waits for the command's end, without polling delays of its own.
int run_blocking(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of `argv`, so they stay valid only while `argv` lives.
  // posix_spawnp needs the null at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks `args[0]` up on PATH. A command that cannot be started returns -1, the same
  // as one that ends abnormally.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Only a normal exit gives its status; a child killed by a signal counts as -1. Callers treat
  // anything but 0 as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads a field of /proc/self/status in kB, or -1 when the field is absent. The field must start
// its line (rfind at 0). atol skips the whitespace after the name and stops at " kB", so "VmRSS:\t
// 51234 kB" gives 51234.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The largest resident size seen while it lives, sampled every millisecond.
class RssSampler {
 public:
  // The thread starts in the initializer list. stop_ and peak_ are declared before thread_, so
  // they are already initialised when it first reads them; reordering the members would break
  // that.
  RssSampler()
      : thread_([this] {
          while (!stop_) {
            // Only this thread writes peak_ until stop(), so load-then-store loses nothing. A peak
            // shorter than the 1 ms sleep can still be missed.
            peak_ = std::max(peak_.load(), status_kb("VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Must be called exactly once before destruction: a std::thread that is still joinable at
  // destruction calls std::terminate. The final sample counts a peak reached just before the call.
  long stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), status_kb("VmRSS:"));
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct Published {
  test::TempDir dir;
  test::LoopbackHttpServer server;
  test::SigningKey key;
  platform::Release release;
};

// The key must exist before the package can be signed. Returns false if minisign fails at either
// step. The release points at the loopback URL of /package and claims version 9.0.0.
bool publish(Published& p, const std::string& package) {
  auto key = test::make_signing_key(p.dir.path(), "bench");
  if (!key) return false;
  p.key = *key;
  test::write_text(p.dir.path() / "package", package);
  auto signature =
      test::sign_file(p.key, p.dir.path() / "package", test::SignatureForm::kPrehashed);
  if (!signature) return false;
  p.server.set("/package", 200, package);
  p.release.version = "9.0.0";
  p.release.url = p.server.url("/package");
  p.release.signature = *signature;
  return true;
}

// is_newer accepts every version, so any release counts as an update. The plain-http scheme is
// allowed because the loopback server speaks http. Only the install mode serves /version.json.
platform::UpdaterOptions options_for(const Published& p, const std::filesystem::path& target) {
  platform::UpdaterOptions options;
  options.endpoints = {p.server.url("/version.json")};
  options.pubkey = test::base64(p.key.public_file);
  options.user_agent = "Brimlow/1.2.1";
  options.is_newer = [](std::string_view) { return true; };
  options.target = target;
  options.schemes = platform::Schemes::kHttpAndHttps;
  return options;
}

int download(int runs) {
  // A fixed seed gives identical package bytes on every run. 30 << 20 is a multiple of 8, so the
  // loop writes every byte.
  std::string package(30u << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(package.data() + i, &v, 8);
  }
  Published p;
  if (!publish(p, package)) return std::fprintf(stderr, "minisign failed\n"), 1;
  // Only download_and_verify is called in this mode, so nothing is installed at the target.
  auto updater = platform::Updater::build(options_for(p, p.dir.path() / "unused"));
  if (!updater) return std::fprintf(stderr, "%s\n", updater.error().message.c_str()), 1;

  std::vector<double> curl_ms, curl_file_ms, ours_ms, plain_ms, extra_mb;
  const std::string out = (p.dir.path() / "curl.out").string();
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    if (run_blocking({"curl", "-s", "-o", "/dev/null", p.release.url}) != 0) return 1;
    curl_ms.push_back(since(t));
    t = Clock::now();
    if (run_blocking({"curl", "-s", "-o", out, p.release.url}) != 0) return 1;
    curl_file_ms.push_back(since(t));
    std::filesystem::remove(out);

    malloc_trim(0);  // what earlier runs freed is given back, so idle is idle

    // Idle is read after malloc_trim. Extra memory is peak minus idle: idle 20,000 kB and peak
    // 52,000 kB give (52,000 − 20,000) / 1024 = 31.25 MiB.
    const long idle_kb = status_kb("VmRSS:");
    RssSampler sampler;
    t = Clock::now();
    auto verified = updater->download_and_verify(p.release, {});
    ours_ms.push_back(since(t));
    if (!verified || verified->size() != package.size()) {
      return std::fprintf(stderr, "download failed\n"), 1;
    }
    const long peak_kb = sampler.stop();
    // Releasing the buffer keeps it out of the next run's idle reading.
    verified->clear();
    verified->shrink_to_fit();
    extra_mb.push_back((peak_kb - idle_kb) / 1024.0);

    // The same transfer into memory without any check, for comparison.
    std::vector<std::uint8_t> plain;
    platform::HttpGetRequest request;
    request.url = p.release.url;
    request.schemes = platform::Schemes::kHttpAndHttps;
    request.max_body = package.size();
    // Reserves the announced Content-Length up front so appending never reallocates; when the
    // server gives no length, nothing is reserved.
    request.on_head = [&](long, std::optional<std::uint64_t> length) {
      plain.reserve(length.value_or(0));
      return true;
    };
    request.on_chunk = [&](std::span<const std::uint8_t> c) {
      plain.insert(plain.end(), c.begin(), c.end());
    };
    t = Clock::now();
    if (!platform::http_get(request)) return 1;
    plain_ms.push_back(since(t));
  }
  // Ratios are taken between medians, each from its own list of runs, not between the timings of a
  // single run.
  const double c = median(curl_ms), o = median(ours_ms);
  std::printf("30 MiB package, %d runs (medians)\n", runs);
  std::printf("  curl -o /dev/null        %7.1f ms\n", c);
  std::printf("  curl -o FILE             %7.1f ms\n", median(curl_file_ms));
  std::printf("  download alone to memory %7.1f ms  (%.2f x curl)\n", median(plain_ms),
              median(plain_ms) / c);
  std::printf("  download and verify      %7.1f ms  (%.2f x curl, %.2f x curl -o FILE)\n", o, o / c,
              o / median(curl_file_ms));
  std::printf("  peak memory beyond idle  %7.1f MiB (package %.1f MiB)\n", median(extra_mb),
              package.size() / 1048576.0);
  return 0;
}

int install(int runs) {
  // 31,000,000 is also a multiple of 8, so the whole package is random bytes from the seed.
  std::string package(31'000'000, '\0');
  std::mt19937_64 random(11);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(package.data() + i, &v, 8);
  }
  Published p;
  if (!publish(p, package)) return std::fprintf(stderr, "minisign failed\n"), 1;
  // The manifest offers the package under linux-x86_64 with its base64 signature;
  // download_and_install_update fetches and reads it first.
  p.server.set("/version.json", 200,
               "{\"version\":\"9.0.0\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
                   p.release.url + "\",\"signature\":\"" + test::base64(p.release.signature) +
                   "\"}}}");
  const auto bin = p.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // The install path takes its key, executable path and transport from UpdaterSetup and reports
  // through UpdateState. Without these managed states on the app it has nothing to work from.
  auto app = std::make_shared<shell::MemoryApp>(p.dir.path() / "config");
  app->manage<update::UpdateState>();
  app->manage<settings::SettingsState>(settings::default_settings());
  update::UpdaterSetup setup;
  setup.pubkey = test::base64(p.key.public_file);
  setup.executable = bin / "brimlow";
  setup.transport = update::UpdateTransport::kLoopbackTestHttp;
  app->manage<update::UpdaterSetup>(std::move(setup));
  auto updater = platform::Updater::build(options_for(p, bin / "unused"));
  if (!updater) return 1;

  std::vector<double> curl_file_ms, install_ms, download_ms;
  const std::string out = (p.dir.path() / "curl.out").string();
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    if (run_blocking({"curl", "-s", "-o", out, p.release.url}) != 0) return 1;
    curl_file_ms.push_back(since(t));
    std::filesystem::remove(out);
    malloc_trim(0);

    t = Clock::now();
    // Every run installs over the file the previous run wrote to bin/brimlow.
    auto installed = update::download_and_install_update(*app, p.server.url("/version.json"));
    install_ms.push_back(since(t));
    if (!installed) return std::fprintf(stderr, "%s\n", installed.error().c_str()), 1;
    malloc_trim(0);

    // The download and check alone, with the install thread's progress reports.
    update::ProgressRule rule;
    // rule.add gives a report only for some chunks. Each report becomes one installing-phase event
    // on the app, as the install thread would send it.
    auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      if (auto report = rule.add(chunk)) {
        update::set_update_phase(*app, update::PhaseInstalling{*report, total.value_or(0)});
      }
    };
    t = Clock::now();
    auto verified = updater->download_and_verify(p.release, progress);
    download_ms.push_back(since(t));
    if (!verified) return std::fprintf(stderr, "download failed\n"), 1;
  }
  const double c = median(curl_file_ms);
  std::printf("31 MB package, %d runs (medians)\n", runs);
  std::printf("  curl -o FILE                          %7.1f ms\n", c);
  std::printf("  download, progress, verify            %7.1f ms  (%.2f x curl -o FILE)\n",
              median(download_ms), median(download_ms) / c);
  std::printf("  the install as its thread runs it     %7.1f ms  (%.2f x curl -o FILE)\n",
              median(install_ms), median(install_ms) / c);
  // sent_events accumulates over every run and over both the install and the download above, so
  // this is a total, not a per-run figure.
  std::printf("  progress events sent                  %7zu\n", app->sent_events().size());
  return 0;
}

int restart(int runs) {
  // BRIMLOW_PROGRAM is a path fixed when this benchmark is compiled.
  const std::filesystem::path program = BRIMLOW_PROGRAM;
  if (!std::getenv("DISPLAY")) return std::fprintf(stderr, "needs DISPLAY\n"), 1;
  // The package is the program's own bytes, so what gets installed is a runnable copy of it.
  const std::string package = test::read_text(program);
  Published p;
  if (!publish(p, package)) return std::fprintf(stderr, "minisign failed\n"), 1;

  std::vector<double> install_ms, total_ms;
  for (int i = 0; i < runs; ++i) {
    // Each run gets a new home. The setenv calls change this process's environment, which the
    // spawned program then uses for its config and runtime directories.
    test::TempDir home;
    const auto bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(program, bin / "brimlow");
    const auto config = home.path() / "config" / "com.brimlow";
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
    // lastVersion starts at 1.0.0. Readiness is detected when the started program has rewritten it
    // to 1.2.1 in settings.json. The other flags are set so that no welcome, autostart or update
    // check runs.
    settings::Settings stored;
    stored.welcome_shown = true;
    stored.autostart = false;
    stored.check_updates = false;
    stored.last_version = "1.0.0";
    test::write_text(config / "settings.json", settings::settings_to_file_text(stored));
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    auto updater = platform::Updater::build(options_for(p, bin / "brimlow"));
    if (!updater) return 1;
    // One start instant serves both lists, so total_ms includes the install time already counted
    // in install_ms.
    const auto t = Clock::now();
    if (!updater->download_and_install(p.release, {}))
      return std::fprintf(stderr, "install failed\n"), 1;
    install_ms.push_back(since(t));
    auto started = test::ChildProcess::spawn({(bin / "brimlow").string()});
    if (!started) return 1;
    // Rereads the settings file until the version appears, giving up after 20 s.
    const bool ready = test::wait_until(
        [&] {
          return test::read_text(config / "settings.json").find("\"lastVersion\": \"1.2.1\"") !=
                 std::string::npos;
        },
        {}, std::chrono::seconds(20));
    total_ms.push_back(since(t));
    if (!ready) return std::fprintf(stderr, "the installed program did not start\n"), 1;
  }
  std::printf("package %.1f MiB, %d runs (medians)\n", package.size() / 1048576.0, runs);
  std::printf("  download, verify, install          %7.1f ms\n", median(install_ms));
  std::printf("  ... until the new program's tray   %7.1f ms\n", median(total_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments this runs the download mode 9 times. A RUNS value that does not parse reads
  // as 0 and is raised to 1.
  const std::string mode = argc > 1 ? argv[1] : "download";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  if (mode == "download") return download(runs);
  if (mode == "install") return install(runs);
  if (mode == "restart") return restart(runs);
  std::fprintf(stderr, "usage: update_bench download|install|restart [RUNS]\n");
  // Exit status 2 marks an unknown mode, apart from the 1 that a failed run returns.
  return 2;
}
