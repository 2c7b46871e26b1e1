/*
 * Keeps one process-wide backend behind a shared mutex. Logging calls take the lock shared and can
 * run side by side; set_backend takes it alone, so it waits for calls in progress.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/time.h>

namespace core::log {
namespace {

Backend stderr_backend() {
  return {
      [](Level level, std::string_view) { return level <= Level::Info; },
      [](Level level, std::string_view target, std::string_view message) {
        timeval now{};
        gettimeofday(&now, nullptr);
        std::tm tm{};
        // Times are in UTC, and the _r form uses no static buffer that threads would share.
        gmtime_r(&now.tv_sec, &tm);
        std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {:<5} {}: {}\n", tm.tm_hour, tm.tm_min,
                                       tm.tm_sec, now.tv_usec / 1000, level_name(level), target, message);
        // One fwrite for the finished line keeps lines of parallel threads from mixing.
        std::fwrite(line.data(), 1, line.size(), stderr);
      },
  };
}

std::shared_mutex& backend_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// Built on first use, so logging also works during static initialisation.
Backend& backend() {
  static Backend current = stderr_backend();
  return current;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_backend(Backend replacement) {
  std::unique_lock lock(backend_mutex());
  backend() = std::move(replacement);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(backend_mutex());
  return backend().enabled(level, target);
}

// The backend runs under the shared lock, so it must not call set_backend, which would wait for
// itself.
void write(Level level, std::string_view target, std::string_view message) {
  std::shared_lock lock(backend_mutex());
  backend().write(level, target, message);
}

}  // namespace core::log
