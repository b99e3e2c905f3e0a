// Hand-run benchmark (not a test; prints medians): from the spawn of a tray program to its tray
// item registered with the panel, on a private session bus whose StatusNotifierWatcher is the
// tests' stand-in. Needs $DISPLAY; the program's settings come from the environment it inherits.
//   start_bench RUNS PROGRAM [ARGS...]
// Each run starts the program, waits for its item, then ends it (SIGTERM) and waits for its end;
// a program that leaves a process behind (a daemon) should be ended by the caller between runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tray_host.hpp"
#include "support/test_servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimlow::test;
  if (argc < 3) {
    std::fprintf(stderr, "usage: start_bench RUNS PROGRAM [ARGS...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::vector<std::string> command(argv + 2, argv + argc);
  std::vector<double> registered;
  for (int run = 0; run < runs; ++run) {
    auto bus = SessionBus::start();
    if (!bus) {
      std::fprintf(stderr, "cannot start dbus-daemon\n");
      return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    FakeTrayHost host(bus->address);
    if (!wait_until([&] { return host.ready(); }, {}, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the stand-in tray did not take its name\n");
      return 1;
    }
    const auto t0 = Clock::now();
    auto program = ChildProcess::spawn(command);
    if (!program) {
      std::fprintf(stderr, "cannot start %s\n", command[0].c_str());
      return 1;
    }
    const bool seen =
        wait_until([&] { return !host.items().empty(); }, {}, std::chrono::seconds(20));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("run %d: %s\n", run, seen ? (std::to_string(ms) + " ms").c_str() : "no item");
    if (seen) registered.push_back(ms);
    // Some time to finish starting, so the next run does not meet a half-started one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    program->signal(SIGTERM);
    program->wait(std::chrono::seconds(10));
  }
  std::printf("%s: tray item registered, median %.1f ms over %zu of %d runs\n", command[0].c_str(),
              median(registered), registered.size(), runs);
  return 0;
}
