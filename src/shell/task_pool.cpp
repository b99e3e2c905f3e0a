#include "shell/task_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace brimlow::shell {

TaskPool::TaskPool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
  // Dropped tasks are destroyed here, outside the lock: their captures may answer pages.
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

void TaskPool::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::size_t TaskPool::default_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

void TaskPool::work() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws must not take the worker (and the process) with it.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[brimlow] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[brimlow] task failed\n");
    }
  }
}

}  // namespace brimlow::shell
