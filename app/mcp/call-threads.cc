#include "app/mcp/call-threads.h"

#include "core/thread.h"

namespace mcp {

CallThreads::~CallThreads() {
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return running_ == 0; });
}

core::Result<void, std::string> CallThreads::start(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  auto thread = core::thread::spawn("quorvane-mcp", [this, call = std::move(call)] {
    call();
    // The last step that touches this object: the destructor waits for it.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) all_ended_.notify_all();
  });
  if (!thread.ok()) {
    std::lock_guard lock(mutex_);
    --running_;
    return core::err(std::move(thread).error());
  }
  thread->detach();
  return {};
}

}  // namespace mcp
