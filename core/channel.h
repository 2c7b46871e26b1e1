#pragma once
// Ordered message channel between threads. Senders are copyable; the channel is
// closed for the receiver once every sender is gone, and sending fails once the
// receiver is gone. A capacity of 0 means unbounded; otherwise send blocks
// while the queue is full.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core {

enum class RecvStatus { Value, Timeout, Closed };
enum class SendStatus { Sent, Timeout, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (state_->capacity > 0) {
      state_->writable.wait(lock, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
    }
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

  // Waits at most `timeout` for room in a bounded channel. The value is moved
  // out only when it was sent.
  template <class Rep, class Period>
  SendStatus send_timeout(T& value, std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    if (state_->capacity > 0) {
      bool room = state_->writable.wait_for(lock, timeout, [&] {
        return !state_->receiver_alive || state_->queue.size() < state_->capacity;
      });
      if (!room) return SendStatus::Timeout;
    }
    if (!state_->receiver_alive) return SendStatus::Disconnected;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return SendStatus::Sent;
  }

  // False when the receiver is gone.
  bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    // Outside the lock: this may free the state and its mutex.
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next value; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  // Waits at most `timeout`; `status` tells why nothing came.
  template <class Rep, class Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
    std::unique_lock lock(state_->mutex);
    bool ready = state_->readable.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    std::optional<T> value = take(lock);
    if (status) {
      *status = value ? RecvStatus::Value : (ready ? RecvStatus::Closed : RecvStatus::Timeout);
    }
    return value;
  }

  // True once every sender is gone and nothing is queued.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->senders == 0;
  }

  std::size_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->writable.notify_one();
    return value;
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->writable.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace core
