#pragma once
// What a test is in the middle of, kept for the watchdog (watchdog.cpp), which ends a test that
// runs past its deadline and tells what it saw: the waits and commands the test was in, the logs
// of the programs it started. The children it started are ended with it. Header-only, so that
// programs without the watchdog (the benchmarks) can use the helpers that fill it in.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace brimlow::test::watchdog {

struct Doing {
  std::string what;
  std::chrono::steady_clock::time_point since;
};

struct Seen {
  std::mutex mutex;
  std::list<Doing> doing;  // oldest first; tests wait on more than one thread
  std::set<std::filesystem::path> logs;
  std::set<pid_t> children;  // unreaped, each the leader of a process group of its own
};

// Never destroyed: the watchdog's thread may read it while the process exits.
inline Seen& seen() {
  static Seen* const kSeen = new Seen;
  return *kSeen;
}

// Marks what the test is doing while it lives ("waiting at x.cpp:12", "running xdotool ...").
class Mark {
 public:
  explicit Mark(std::string what) {
    std::lock_guard lock(seen().mutex);
    seen().doing.push_back({std::move(what), std::chrono::steady_clock::now()});
    entry_ = std::prev(seen().doing.end());
  }
  ~Mark() {
    std::lock_guard lock(seen().mutex);
    seen().doing.erase(entry_);
  }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

 private:
  std::list<Doing>::iterator entry_;
};

// A program's log, shown when the test runs past its deadline, until forgotten.
inline void watch_log(const std::filesystem::path& path) {
  std::lock_guard lock(seen().mutex);
  seen().logs.insert(path);
}
inline void forget_log(const std::filesystem::path& path) {
  std::lock_guard lock(seen().mutex);
  seen().logs.erase(path);
}

// A child, leader of its own process group, ended with its group when the test is given up.
inline void watch_child(pid_t pid) {
  std::lock_guard lock(seen().mutex);
  seen().children.insert(pid);
}
inline void forget_child(pid_t pid) {
  std::lock_guard lock(seen().mutex);
  seen().children.erase(pid);
}

}  // namespace brimlow::test::watchdog
