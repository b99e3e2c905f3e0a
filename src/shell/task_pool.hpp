#pragma once
// A fixed pool of worker threads for the asynchronous commands. Tasks run in the order they
// were queued, each on whichever worker is free; nobody waits for them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brimlow::shell {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  // Stops the workers after the task each is running; queued tasks are dropped. Called from one of
  // its own workers, it waits for the others and leaves that one to end after its task.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::move_only_function<void()> task);

  // Enough workers for several commands that wait on the network or a dialog at once.
  static std::size_t default_workers();

 private:
  // Shared with the workers, so that one left running by the destructor still has it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> queue;
    bool stopping = false;
  };
  static void work(Shared& shared);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

}  // namespace brimlow::shell
