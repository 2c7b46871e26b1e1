// The shell's task runtime.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/shell/shell.h"
#include "core/thread.h"

namespace shell {
namespace {

// How long an idle worker waits for another task before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(5);

// Workers wait for tasks; a new worker starts whenever a task arrives and
// none is idle, so a blocking task (a network request, a file write) never
// holds up another one. A worker left idle for a while ends, so a burst of
// tasks gives its threads back.
class TaskPool {
 public:
  bool spawn(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ > queue_.size() - 1) {
      ready_.notify_one();
      return true;
    }
    ++workers_;
    lock.unlock();
    auto started = core::thread::detach("quorvane-task", [this] { serve(); });
    if (started.ok()) return true;
    lock.lock();
    --workers_;
    // Another worker may still take it; drop it only when none exists.
    if (workers_ == 0) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool work_came = ready_.wait_for(lock, kIdleLinger, [this] { return !queue_.empty(); });
      --idle_;
      if (!work_came) {
        --workers_;
        return;
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
};

}  // namespace

bool spawn_task(std::function<void()> work) {
  static TaskPool* pool = new TaskPool();  // workers outlive every static destructor
  return pool->spawn(std::move(work));
}

}  // namespace shell
