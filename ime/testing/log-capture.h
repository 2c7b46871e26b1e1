/*
 * Routes log records into a list that a test can query while other threads are still logging. The
 * constructor installs a backend that accepts every level, echoes each record to stderr and stores
 * a copy under the mutex; the destructor puts a plain stderr backend in its place. The queries
 * build on one another: wait_for polls contains, which searches messages, which filters the
 * snapshot taken by records.
 */
#pragma once
// Collects log records for tests, replacing the log backend for a scope.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace ime::testing {

struct LogRecord {
  core::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    // The backend keeps a pointer to this object, so the capture must stay alive until the
    // destructor has swapped it out.
    core::log::set_backend({[](core::log::Level, std::string_view) { return true; },
                            [this](core::log::Level level, std::string_view target, std::string_view message) {
                              std::string line = fmt::format("{:<5} {}: {}\n", core::log::level_name(level), target, message);
                              std::fwrite(line.data(), 1, line.size(), stderr);
                              std::lock_guard lock(mutex_);
                              records_.push_back({level, std::string(target), std::string(message)});
                            }});
  }
  ~LogCapture() {
    core::log::set_backend({[](core::log::Level level, std::string_view) { return level <= core::log::Level::Info; },
                            [](core::log::Level level, std::string_view target, std::string_view message) {
                              std::string line = fmt::format("{:<5} {}: {}\n", core::log::level_name(level), target, message);
                              std::fwrite(line.data(), 1, line.size(), stderr);
                            }});
  }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages logged at `target`, in order.
  std::vector<std::string> messages(const std::string& target) const {
    std::vector<std::string> out;
    // The loop walks a copy, so logging threads are not held up by the comparisons.
    for (const auto& record : records()) {
      if (record.target == target) out.push_back(record.message);
    }
    return out;
  }
  bool contains(const std::string& target, const std::string& message) const {
    auto all = messages(target);
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Waits until `message` was logged at `target`.
  bool wait_for(const std::string& target, const std::string& message, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Older records count too; call clear first to wait for a fresh one. With a 25 ms limit the
    // checks fall near 0, 10 and 20 ms, then once more after the loop, so even a zero limit gets
    // one check.
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(target, message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return contains(target, message);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace ime::testing
