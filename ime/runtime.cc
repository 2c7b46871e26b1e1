/*
 * Runs a GLib main loop on one thread and a job queue on another, and carries results back by
 * posting closures to the loop. Work, sleeps and timers all become GLib sources that own a
 * closure. Root coroutines enter themselves in a set when created and leave it when destroyed.
 * Shutdown depends on that set: it joins both threads first, then destroys the frames that remain.
 */
#include "ime/runtime.h"

#include <algorithm>
#include <vector>

#include "core/thread.h"

namespace ime {

namespace {

// Set only while run_loop() is running the loop, so it is null on the worker thread.
thread_local Runtime* current_runtime = nullptr;

struct Closure {
  std::function<void()> work;
};

gboolean run_closure(gpointer data) {
  static_cast<Closure*>(data)->work();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source lets go of its callback, whether it ran or was cancelled, so
// captured promises and tasks are released either way.
void free_closure(gpointer data) { delete static_cast<Closure*>(data); }

}  // namespace

namespace detail {

// Runs before the body starts, so the frame is registered before its first suspension. The promise
// destructor takes it out again, at a normal end as well as after destroy().
Root Root::promise_type::get_return_object() {
  runtime->register_root(std::coroutine_handle<promise_type>::from_promise(*this).address());
  return {};
}

Root::promise_type::~promise_type() {
  runtime->unregister_root(std::coroutine_handle<promise_type>::from_promise(*this).address());
}

}  // namespace detail

core::Result<std::shared_ptr<Runtime>, std::string> Runtime::start(const std::string& thread_name) {
  std::shared_ptr<Runtime> runtime(new Runtime());
  runtime->context_ = g_main_context_new();
  runtime->loop_ = g_main_loop_new(runtime->context_, FALSE);

  // The loop thread announces its id before anything is posted to it.
  auto [ready_tx, ready_rx] = core::make_channel<std::thread::id>();
  Runtime* raw = runtime.get();
  auto loop = core::thread::spawn(thread_name, [raw, thread_name, ready_tx = ready_tx] {
    ready_tx.send(std::this_thread::get_id());
    raw->run_loop(thread_name);
  });
  if (!loop.ok()) return core::err(loop.error());
  runtime->loop_thread_ = std::move(loop.value());
  runtime->loop_id_ = *ready_rx.recv();

  auto worker = core::thread::spawn(thread_name, [raw, thread_name] { raw->run_worker(thread_name); });
  if (!worker.ok()) {
    runtime->shutdown();
    return core::err(worker.error());
  }
  runtime->worker_thread_ = std::move(worker.value());
  return runtime;
}

Runtime::~Runtime() {
  shutdown();
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void Runtime::run_loop(std::string) {
  // GIO operations started on this thread deliver their callbacks to this context, not to the
  // global one.
  g_main_context_push_thread_default(context_);
  current_runtime = this;
  g_main_loop_run(loop_);
  current_runtime = nullptr;
  g_main_context_pop_thread_default(context_);
}

void Runtime::run_worker(std::string) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(worker_mutex_);
      worker_wake_.wait(lock, [&] { return worker_stop_ || !worker_jobs_.empty(); });
      // Awake with an empty queue means that stop was asked for. The job below runs outside the
      // lock, so queue_blocking() need not wait for it.
      if (worker_jobs_.empty()) return;
      job = std::move(worker_jobs_.front());
      worker_jobs_.pop_front();
    }
    job();
  }
}

void Runtime::queue_blocking(std::function<void()> job) {
  {
    std::lock_guard lock(worker_mutex_);
    // A job refused here never sets its promise; a task waiting for it stays suspended until
    // shutdown() destroys it.
    if (worker_stop_) return;
    worker_jobs_.push_back(std::move(job));
  }
  worker_wake_.notify_one();
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::post(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; this puts posted work level with timers, so a busy
  // loop does not hold it back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_closure, new Closure{std::move(work)}, free_closure);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void Runtime::spawn(async::Task<void> task) {
  // std::function needs a copyable callable, so the task sits behind a shared pointer and is moved
  // out once.
  auto shared = std::make_shared<async::Task<void>>(std::move(task));
  post([this, shared] { start_task(std::move(*shared)); });
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(shutdown_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (loop_thread_.joinable()) {
    // Posted, not called directly: a quit that came before g_main_loop_run() would be lost, and
    // the join would never return.
    post([this] { g_main_loop_quit(loop_); });
    loop_thread_.join();
  }
  {
    std::lock_guard lock(worker_mutex_);
    worker_stop_ = true;
    worker_jobs_.clear();
  }
  worker_wake_.notify_all();
  if (worker_thread_.joinable()) worker_thread_.join();
  // Nothing runs the loop any more: destroy what still waits on it. Each
  // frame unregisters itself as it goes.
  std::vector<void*> frames(roots_.begin(), roots_.end());
  // Walks a copy because each destroy() erases from the set. The lookup skips a frame that went
  // away along with an earlier one.
  for (void* frame : frames) {
    if (roots_.count(frame)) std::coroutine_handle<>::from_address(frame).destroy();
  }
}

void Runtime::register_root(void* frame) { roots_.insert(frame); }
void Runtime::unregister_root(void* frame) { roots_.erase(frame); }

async::Future<core::Unit> Runtime::sleep(std::chrono::milliseconds delay) {
  async::Promise<core::Unit> promise;
  // A negative delay becomes 0, so -5 ms fires at the next turn of the loop instead of wrapping to
  // a huge unsigned value.
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, delay.count())));
  g_source_set_callback(source, run_closure, new Closure{[promise] { promise.set(core::Unit{}); }}, free_closure);
  g_source_attach(source, context_);
  g_source_unref(source);
  return promise.future();
}

Runtime::Timer& Runtime::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void Runtime::Timer::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

Runtime::Timer Runtime::add_timer(std::chrono::milliseconds delay, std::function<void()> fire) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, delay.count())));
  g_source_set_callback(source, run_closure, new Closure{std::move(fire)}, free_closure);
  g_source_attach(source, context_);
  // Unlike sleep(), this keeps its reference to the source and gives it to the Timer, which needs
  // it to cancel.
  return Timer(source);
}

}  // namespace ime
