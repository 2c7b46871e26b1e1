#include "app/mcp/call-threads.h"

#include "core/thread.h"

namespace mcp {

CallThreads::~CallThreads() {
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

core::Result<void, std::string> CallThreads::start(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(call));
    // Every thread is on a call; at the cap, one takes this call once its own has ended.
    if (threads_ >= kMaxThreads) return {};
    ++threads_;
  }
  auto thread = core::thread::spawn("quorvane-mcp", [this] { work(); });
  if (!thread.ok()) {
    std::lock_guard lock(mutex_);
    --threads_;
    // Calls are put in line by one thread only: an empty line means a thread took this one.
    if (threads_ > 0 || waiting_.empty()) return {};
    waiting_.pop_back();
    return core::err(std::move(thread).error());
  }
  thread->detach();
  return {};
}

void CallThreads::work() {
  std::unique_lock lock(mutex_);
  while (!waiting_.empty()) {
    std::function<void()> call = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    call();
    call = nullptr;
    lock.lock();
  }
  // The last step that touches this object: the destructor waits for it.
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace mcp
