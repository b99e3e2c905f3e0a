#pragma once
// A stand-in for the desktop's notification service: it owns org.freedesktop.Notifications on a
// bus and takes each Notify, as a slow service does: answered once `answer_after` has passed, or
// never (the caller's own time limit then ends the call). It has its own connection and thread.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimlow::test {

class FakeNotifications {
 public:
  FakeNotifications(const std::string& bus_address,
                    std::optional<std::chrono::milliseconds> answer_after);
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool ready() const { return owned_; }
  // The bodies of the notifications asked for so far, in order.
  std::vector<std::string> bodies() const;

 private:
  void run(const std::string& address);
  void take(GDBusMethodInvocation* invocation, GVariant* parameters);

  std::optional<std::chrono::milliseconds> answer_after_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> owned_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // never answered: released at the end
};

}  // namespace brimlow::test
