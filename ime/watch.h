#pragma once
// A channel that holds only the latest value: one writer, any number of
// readers that copy the value under a short lock. The channel closes when the
// writer goes; readers keep the last value.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::function<void()>> listeners;  // each called once
};

template <class T>
void fire_listeners(WatchState<T>& state, std::unique_lock<std::mutex>& lock) {
  auto listeners = std::move(state.listeners);
  state.listeners.clear();
  lock.unlock();
  state.changed.notify_all();
  for (auto& [id, listener] : listeners) listener();
}
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Blocks until the version moves past `seen`, the channel closes or the
  // time is up; true when the version moved.
  bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->version > seen || state_->closed; });
    return state_->version > seen;
  }
  // Calls `listener` once, on the writer's thread, at the next change or at
  // the close; at once (on this thread) when the version is already past
  // `seen` or the channel is closed.
  void on_change_after(std::uint64_t seen, std::function<void()> listener) const {
    std::unique_lock lock(state_->mutex);
    if (state_->version > seen || state_->closed) {
      lock.unlock();
      listener();
      return;
    }
    state_->listeners.emplace(state_->next_listener++, std::move(listener));
  }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    detail::fire_listeners(*state_, lock);
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    detail::fire_listeners(*state_, lock);
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace ime
