#pragma once
// The input-method task runtime: one thread runs a GLib main context (every
// asynchronous D-Bus call, child watch, timer and coroutine task runs there)
// and a second thread takes the few blocking steps. Both carry the same name.
// Other threads hand work in with post() and spawn() and wait for answers on
// their own channels.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "core/channel.h"
#include "core/result.h"
#include "ime/async.h"

namespace ime {

class Runtime;

namespace detail {
// The outermost coroutine of a spawned task: starts at once, frees itself at
// the end, and is known to its runtime until then (so that a runtime that
// stops can destroy what is still waiting).
struct Root {
  struct promise_type {
    Runtime* runtime;
    template <class... Args>
    explicit promise_type(Runtime* owner, Args&&...) : runtime(owner) {}
    Root get_return_object();
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
    ~promise_type();
  };
};
}  // namespace detail

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the two threads, named `thread_name`.
  static core::Result<std::shared_ptr<Runtime>, std::string> start(const std::string& thread_name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- from any thread ---
  // Runs `work` on the loop thread, always later (never inside this call).
  void post(std::function<void()> work);
  // Runs the task on the loop thread, detached.
  void spawn(async::Task<void> task);
  // Runs the task and waits up to `limit` for its value; nothing when the
  // limit passed first (the task goes on, its late value is dropped). Never
  // call this on the loop thread.
  template <class T>
  std::optional<T> block_on(async::Task<T> task, std::chrono::milliseconds limit);
  // Stops both threads, then destroys the tasks still waiting (their child
  // processes are killed with them). Not on the loop thread.
  void shutdown();

  // --- on the loop thread ---
  // The runtime whose loop thread calls, or null.
  static Runtime* current();
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_id_; }
  GMainContext* context() const { return context_; }
  // Starts a task now; its result arrives through the future.
  template <class T>
  async::Future<T> start_task(async::Task<T> task);
  async::Future<core::Unit> start_task(async::Task<void> task);
  async::Future<core::Unit> sleep(std::chrono::milliseconds delay);
  // The future's value, or nothing when `limit` passes first.
  template <class T>
  async::Future<std::optional<T>> with_timeout(async::Future<T> future, std::chrono::milliseconds limit);
  // Runs `work` on the worker thread; the result comes back to the loop thread.
  template <class F>
  async::Future<std::invoke_result_t<F>> blocking(F work);

  // A timer on the loop; dropping the handle cancels it.
  class Timer {
   public:
    Timer() = default;
    explicit Timer(GSource* source) : source_(source) {}
    Timer(Timer&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { cancel(); }
    void cancel();

   private:
    GSource* source_ = nullptr;
  };
  Timer add_timer(std::chrono::milliseconds delay, std::function<void()> fire);

 private:
  friend struct detail::Root::promise_type;
  Runtime() = default;
  void run_loop(std::string name);
  void run_worker(std::string name);
  void queue_blocking(std::function<void()> job);
  void register_root(void* frame);
  void unregister_root(void* frame);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  std::thread::id loop_id_;
  std::thread worker_thread_;

  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::deque<std::function<void()>> worker_jobs_;
  bool worker_stop_ = false;

  std::mutex shutdown_mutex_;
  bool stopped_ = false;
  std::unordered_set<void*> roots_;  // loop thread only (or after it ended)
};

namespace detail {
template <class T>
Root run_root(Runtime*, async::Task<T> task, async::Promise<T> promise) {
  promise.set(co_await std::move(task));
}
inline Root run_root_void(Runtime*, async::Task<void> task, async::Promise<core::Unit> promise) {
  co_await std::move(task);
  promise.set(core::Unit{});
}
}  // namespace detail

template <class T>
async::Future<T> Runtime::start_task(async::Task<T> task) {
  async::Promise<T> promise;
  detail::run_root(this, std::move(task), promise);
  return promise.future();
}

inline async::Future<core::Unit> Runtime::start_task(async::Task<void> task) {
  async::Promise<core::Unit> promise;
  detail::run_root_void(this, std::move(task), promise);
  return promise.future();
}

template <class T>
async::Future<std::optional<T>> Runtime::with_timeout(async::Future<T> future, std::chrono::milliseconds limit) {
  async::Promise<std::optional<T>> promise;
  if (future.ready()) {
    promise.set(future.value());
    return promise.future();
  }
  auto timer = std::make_shared<Timer>(add_timer(limit, [promise] { promise.set(std::nullopt); }));
  future.then([promise, future, timer] {
    timer->cancel();
    promise.set(future.value());
  });
  return promise.future();
}

template <class F>
async::Future<std::invoke_result_t<F>> Runtime::blocking(F work) {
  using T = std::invoke_result_t<F>;
  async::Promise<T> promise;
  queue_blocking([this, promise, work = std::move(work)]() mutable {
    auto result = std::make_shared<T>(work());
    post([promise, result] { promise.set(std::move(*result)); });
  });
  return promise.future();
}

namespace detail {
template <class T>
async::Task<void> forward_result(async::Task<T> task, core::Sender<T> sender) {
  sender.send(co_await std::move(task));
}
}  // namespace detail

template <class T>
std::optional<T> Runtime::block_on(async::Task<T> task, std::chrono::milliseconds limit) {
  auto [sender, receiver] = core::make_channel<T>();
  auto shared = std::make_shared<async::Task<T>>(std::move(task));
  post([this, shared, sender = sender] { start_task(detail::forward_result(std::move(*shared), sender)); });
  return receiver.recv_timeout(limit);
}

}  // namespace ime
