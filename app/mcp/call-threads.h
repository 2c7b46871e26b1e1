#pragma once
// The threads of the tool calls in progress in `quorvane mcp`. Each call runs
// on a thread, so a long transcription holds up no other call: at most
// kMaxThreads of them, and further calls wait in line for one. A thread lets
// go of its stack once no call is left for it: a long session holds only the
// threads of the calls still running.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"

namespace mcp {

class CallThreads {
 public:
  // A program that does not answer holds each call only up to its time
  // limit, and the calls in line count their wait in it.
  static constexpr std::size_t kMaxThreads = 16;

  CallThreads() = default;
  // Waits for every call still running or waiting.
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // Runs the call on a thread, or puts it in line for one; the system's text
  // when no thread runs and none can be started (the call has not run then).
  core::Result<void, std::string> start(std::function<void()> call);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> waiting_;
  std::size_t threads_ = 0;
};

}  // namespace mcp
