// The thread starter and the parts runner: work that throws ends as a named failure of its job,
// never the program.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/thread.hpp"

namespace brimlow::util {
namespace {

// The failure text is the job name, then " failed: ", then the exception's what(), or "an unknown
// exception" for a non-standard throw such as an int.
TEST(Threads, AnExceptionInADetachedThreadEndsItsJobAsANamedFailure) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string failure;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("out of disk"); },
       "the upload failed: out of disk"},
      {"anything else", [] { throw 42; }, "the upload failed: an unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable told;
    std::optional<std::string> failure;
    // The failure callback runs on the started thread, so the text is handed back under the mutex
    // and announced through the condition variable.
    ASSERT_TRUE(start_thread("the upload", c.body, [&](const std::string& text) {
      std::lock_guard lock(mutex);
      failure = text;
      told.notify_all();
    }));
    std::unique_lock lock(mutex);
    // Waits up to 60 s. The predicate covers spurious wakeups and a notify that arrives before the
    // wait begins.
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(60), [&] { return failure.has_value(); }));
    EXPECT_EQ(*failure, c.failure);
  }
}

// run_parts rethrows the failed part's exception only after the other parts end, so exactly three
// parts (0, 1 and 3) have counted themselves by the catch.
TEST(Threads, AFailedPartIsThrownToTheCallerOnceEveryPartHasEnded) {
  std::atomic<int> ended{0};
  try {
    run_parts(4, [&](std::size_t i) {
      if (i == 2) throw std::runtime_error("part 2 ran out of memory");
      ++ended;
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "part 2 ran out of memory");
  }
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace brimlow::util
