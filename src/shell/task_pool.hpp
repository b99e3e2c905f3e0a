#pragma once
// A small fixed pool of worker threads for the asynchronous commands. Tasks run in the order they
// were queued, each on whichever worker is free; nobody waits for them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brimlow::shell {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  // Stops the workers after the task each is running; queued tasks are dropped.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::move_only_function<void()> task);

  // Enough workers for a few commands that wait on the network or a dialog at once.
  static std::size_t default_workers();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace brimlow::shell
