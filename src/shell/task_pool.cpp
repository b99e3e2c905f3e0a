#include "shell/task_pool.hpp"

#include <exception>
#include <string>

#include "util/diagnostics.hpp"

namespace brimlow::shell {

TaskPool::TaskPool(std::size_t workers) : shared_(std::make_shared<Shared>()) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([shared = shared_] { work(*shared); });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    // The pool may end inside one of its own tasks (the last handle to the app dropped there): that
    // worker cannot join itself. It holds its share of the state and leaves once the task returns.
    if (worker.get_id() == self) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  // Dropped tasks are destroyed here, outside the lock: their captures may answer pages.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    dropped.swap(shared_->queue);
  }
}

void TaskPool::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

std::size_t TaskPool::default_workers() {
  // Not sized by the processors: the asynchronous commands mostly wait (a save dialog open for
  // minutes, an upload for up to a minute), and each waiting one holds its worker. A few of those
  // at once must not hold up a quick command queued behind them.
  return 16;
}

void TaskPool::work(Shared& shared) {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(shared.mutex);
      shared.wake.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
      if (shared.stopping) return;
      task = std::move(shared.queue.front());
      shared.queue.pop_front();
    }
    // A task that throws must not take the worker (and the process) with it.
    try {
      task();
      task = nullptr;  // its captures go here, still inside the guard
    } catch (const std::exception& e) {
      util::write_diagnostic("[brimlow] ", std::string("task failed: ") + e.what());
    } catch (...) {
      util::write_diagnostic("[brimlow] ", "task failed");
    }
  }
}

}  // namespace brimlow::shell
