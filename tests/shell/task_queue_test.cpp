// The task pool and the main-thread queue: blocking commands do not starve each other, the pool
// may end inside its own task, and a failing job neither ends the program nor reorders the rest.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/gtk_app.hpp"
#include "shell/task_pool.hpp"

namespace brimlow {
namespace {

using namespace std::chrono_literals;

TEST(TaskPoolTest, SeveralBlockedTasksDoNotHoldUpAQuickOne) {
  shell::TaskPool pool(shell::TaskPool::default_workers());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 8; ++i) pool.spawn([released] { released.wait(); });  // open dialogs
  std::promise<void> quick;
  auto ran = quick.get_future();
  pool.spawn([&quick] { quick.set_value(); });
  EXPECT_EQ(ran.wait_for(30s), std::future_status::ready);
  release.set_value();
}

TEST(TaskPoolTest, EndsInsideOneOfItsOwnTasks) {
  auto pool = std::make_shared<shell::TaskPool>(4);
  std::promise<void> done;
  auto ended = done.get_future();
  // The last owner is the task, as when the last handle to the app is dropped on a worker.
  auto* raw = pool.get();
  raw->spawn([pool = std::move(pool), &done]() mutable {
    pool.reset();
    done.set_value();
  });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

// Runs the default context until `done` or a few seconds pass.
void iterate_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(MainQueueTest, AFailingJobIsLoggedAndTheRestRunInOrder) {
  auto queue = std::make_shared<shell::gtk::MainQueue>();
  std::vector<std::string> ran;
  ASSERT_TRUE(queue->post([&] { ran.push_back("a"); }));
  ASSERT_TRUE(queue->post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(queue->post([&] { ran.push_back("b"); }));
  iterate_until([&] { return ran.size() == 2; });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(MainQueueTest, WorkOnTheMainThreadWaitsBehindWhatWasQueuedFirst) {
  auto queue = std::make_shared<shell::gtk::MainQueue>();
  std::vector<std::string> ran;
  // Nothing queued: at once.
  ASSERT_TRUE(queue->run_in_order([&] { ran.push_back("now"); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
  // A worker's event queued first stays first, also when the later one is sent from inside a job.
  std::thread([&] {
    queue->post([&] {
      ran.push_back("worker 1");
      queue->run_in_order([&] { ran.push_back("main"); });
    });
    queue->post([&] { ran.push_back("worker 2"); });
  }).join();
  ASSERT_TRUE(queue->run_in_order([&] { ran.push_back("main last"); }));
  iterate_until([&] { return ran.size() == 5; });
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "worker 1", "worker 2", "main last", "main"}));
  queue->close();
  EXPECT_FALSE(queue->post([] {}));
  EXPECT_FALSE(queue->run_in_order([] {}));
}

}  // namespace
}  // namespace brimlow
