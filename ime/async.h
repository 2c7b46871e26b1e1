#pragma once
// Futures and coroutine tasks for the input-method runtime's loop thread.
//
// Everything here is touched on one thread only: the runtime's loop thread
// (ime/runtime.h). A Promise is set once; whoever waits on its Future is
// resumed right inside set(). A Task is a lazily started coroutine that one
// other coroutine awaits; the runtime starts the outermost ones.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ime::async {

namespace detail {
template <class T>
struct FutureState {
  std::optional<T> value;
  std::vector<std::function<void()>> callbacks;
};
}  // namespace detail

template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  bool ready() const { return state_ && state_->value.has_value(); }
  const T& value() const { return *state_->value; }
  // Runs `callback` once the value is there (at once when it already is).
  void then(std::function<void()> callback) const {
    if (ready()) {
      callback();
    } else {
      state_->callbacks.push_back(std::move(callback));
    }
  }

  bool await_ready() const noexcept { return ready(); }
  void await_suspend(std::coroutine_handle<> waiter) const {
    state_->callbacks.push_back([waiter] { waiter.resume(); });
  }
  T await_resume() const { return *state_->value; }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}
  Future<T> future() const { return Future<T>(state_); }
  bool is_set() const { return state_->value.has_value(); }
  // The first value wins; false when one was already set.
  bool set(T value) const {
    auto state = state_;  // a resumed waiter may drop every other reference
    if (state->value) return false;
    state->value.emplace(std::move(value));
    auto callbacks = std::move(state->callbacks);
    state->callbacks.clear();
    for (auto& callback : callbacks) callback();
    return true;
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
Future<T> ready_future(T value) {
  Promise<T> promise;
  promise.set(std::move(value));
  return promise.future();
}

// The index of the first of two futures to become ready.
template <class A, class B>
Future<int> first_of(const Future<A>& a, const Future<B>& b) {
  Promise<int> promise;
  a.then([promise] { promise.set(0); });
  b.then([promise] { promise.set(1); });
  return promise.future();
}

template <class T>
class Task;

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() { return std::move(*value); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object();
  void return_void() {}
  void take() {}
};

}  // namespace detail

// A coroutine that starts when awaited and hands its result to the awaiter.
template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiter) noexcept {
    handle_.promise().continuation = waiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace ime::async
