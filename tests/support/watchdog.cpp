// Linked into every test program: a test that runs past its deadline (BRIMLOW_TEST_DEADLINE_S,
// set for each test by CTest below its own timeout; 0 turns it off) is ended with what it saw,
// rather than hanging until CTest kills it without a word. The set-up of a suite counts towards
// its first test.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/watchdog.hpp"

namespace brimlow::test::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultDeadlineS = 480;
constexpr std::size_t kLogLines = 200;

std::chrono::seconds deadline_length() {
  const char* set = std::getenv("BRIMLOW_TEST_DEADLINE_S");
  return std::chrono::seconds(set && *set ? std::atoi(set) : kDefaultDeadlineS);
}

// The last lines of a file.
std::string tail_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > kLogLines) lines.pop_front();
  }
  std::string out;
  for (const auto& line : lines) out += line + '\n';
  return out;
}

// The deadline, which the watchdog's thread waits for.
struct Deadline {
  std::mutex mutex;
  std::condition_variable woken;
  std::string test;
  std::chrono::seconds length{0};
  Clock::time_point at = Clock::time_point::max();
  bool watched = false;
};

// Tells what the test was doing and what its programs wrote, ends its children and the test.
[[noreturn]] void give_up(const Deadline& deadline) {
  const auto now = Clock::now();
  auto seconds = [now](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  };
  std::string report = "\n[watchdog] " + deadline.test + " ran past its deadline of " +
                       std::to_string(deadline.length.count()) + " s and is given up\n";
  Seen& s = seen();
  std::lock_guard lock(s.mutex);
  if (s.doing.empty()) report += "[watchdog] it was in no wait of the test helpers\n";
  for (const Doing& d : s.doing) {
    report += "[watchdog] it was " + d.what + ", for " + std::to_string(seconds(d.since)) + " s\n";
  }
  for (const auto& log : s.logs) {
    report += "[watchdog] the last lines of " + log.string() + ":\n" + tail_of(log);
  }
  report += "[  FAILED  ] " + deadline.test + " (past its deadline)\n";
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  for (pid_t child : s.children) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
  std::_Exit(1);
}

void watch(Deadline& deadline) {
  std::unique_lock lock(deadline.mutex);
  for (;;) {
    if (deadline.at == Clock::time_point::max()) {
      deadline.woken.wait(lock);
    } else if (deadline.woken.wait_until(lock, deadline.at) == std::cv_status::timeout &&
               Clock::now() >= deadline.at) {
      give_up(deadline);
    }
  }
}

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    arm("the set-up of " + std::string(suite.name()));
    first_of_suite_ = true;
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    if (std::exchange(first_of_suite_, false)) {
      std::lock_guard lock(deadline_.mutex);
      deadline_.test = name;
    } else {
      arm(name);
    }
  }
  // What is left of the process (its static objects: a shell, its servers) ends in time too.
  void OnTestProgramEnd(const ::testing::UnitTest&) override { arm("the end of the test program"); }

 private:
  void arm(std::string test) {
    const auto length = deadline_length();
    if (length.count() <= 0) return;
    std::lock_guard lock(deadline_.mutex);
    deadline_.test = std::move(test);
    deadline_.length = length;
    deadline_.at = Clock::now() + length;
    if (!std::exchange(deadline_.watched, true)) {
      std::thread([d = &deadline_] { watch(*d); }).detach();  // lives as long as the process
    }
    deadline_.woken.notify_all();
  }

  // Never destroyed: gtest deletes its listeners at exit, while the thread still waits on it.
  Deadline& deadline_ = *new Deadline;
  bool first_of_suite_ = false;  // only touched on the test thread
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
}  // namespace brimlow::test::watchdog
