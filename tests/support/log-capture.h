/*
 * Installs a logging backend that accepts every level and appends each record to a list under a
 * mutex. The reading methods all go through records(), which copies the list under that mutex, so
 * they filter and search without holding up threads that log.
 */
#pragma once
// Records what the program logs while it is in scope, from any thread;
// logging is silent again afterwards.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "tests/support/test-support.h"

namespace testing_support {

// The backend holds a pointer to this object, so a capture can be neither copied nor assigned, and
// its destructor puts a silent backend in its place.
class LogCapture {
 public:
  struct Record {
    core::log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    core::log::set_backend({[](core::log::Level, std::string_view) { return true; },
                            [this](core::log::Level level, std::string_view target, std::string_view message) {
                              std::lock_guard lock(mutex_);
                              // The views are copied into strings, since the text behind them may
                              // be gone once the logging call returns.
                              records_.push_back({level, std::string(target), std::string(message)});
                            }});
  }
  ~LogCapture() {
    core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                            [](core::log::Level, std::string_view, std::string_view) {}});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages, in order: all of them, or those logged at `target`.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Record& r : records()) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const Record& r : records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }
  bool contains(std::string_view target, std::string_view message) const {
    auto all = messages(target);
    // Compares whole messages: part of a message does not count as a match.
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Waits until `message` was logged at `target`.
  bool wait_for(std::string_view target, std::string_view message, std::chrono::milliseconds limit) const {
    // Each check takes a fresh copy of the records, so a message logged before the call counts
    // too. Call clear() first to wait for a new one.
    return eventually([&] { return contains(target, message); }, limit);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  // mutable, because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace testing_support
