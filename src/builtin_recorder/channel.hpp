#pragma once
// A channel for one message between two threads: the recorder's start handshake and its result.
// Sending never blocks; a message to a receiver that is gone is dropped. When the sender is
// destroyed without sending, the receiver learns that the channel closed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brimlow::builtin_recorder {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> message;
  bool closed = false;  // the sender is gone
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Only the first message counts; later ones are dropped.
  void send(T message) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->message && !state_->closed) state_->message = std::move(message);
    }
    state_->changed.notify_all();
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  // The message, or none once the sender closed without one. Waits without a limit.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->message.has_value() || state_->closed; });
    return take(lock);
  }

  // As `receive`, giving up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return state_->message.has_value() || state_->closed; });
    return take(lock);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> message = std::move(state_->message);
    state_->message.reset();
    return message;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brimlow::builtin_recorder
