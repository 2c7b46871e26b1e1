#pragma once
// The threads of the tool calls in progress in `quorvane mcp`. Each call runs
// on a thread of its own, so a long transcription holds up no other call, and
// the thread lets go of its stack as its call ends: a long session holds only
// the threads of the calls still running.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"

namespace mcp {

class CallThreads {
 public:
  CallThreads() = default;
  // Waits for every call still running.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs the call on a thread of its own; the system's text when no thread
  // can be started (the call has not run then).
  core::Result<void, std::string> start(std::function<void()> call);

 private:
  std::mutex mutex_;
  std::condition_variable all_ended_;
  std::size_t running_ = 0;
};

}  // namespace mcp
