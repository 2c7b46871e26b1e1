#pragma once
// The program's logger, installed behind core/log.h at start-up: every record
// that passes the filter becomes one line on standard error, in quorvane.log
// and in a ring of the last 400 lines that diagnostics and AI tools read back.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/result.h"

namespace logbuf {

// One word: error, warn, info, debug or trace; anything else means info.
inline constexpr const char* kLevelVariable = "QUORVANE_LOG";
// The self-updater library's targets: quieter than other libraries.
inline constexpr std::string_view kUpdaterTargetPrefix = "updater";
inline constexpr std::size_t kRingLines = 400;
// A log file larger than this is emptied at start-up.
inline constexpr std::uint64_t kMaxStartSize = 1024 * 1024;

// Once per process; later calls change nothing. Never fails: without a log
// file, lines still go to standard error and the ring.
void init_logging();
// The user state directory, else the data directory, else the temporary
// directory, joined with "quorvane/quorvane.log".
std::filesystem::path log_path();
// Lines written before this logger took over (by the start-up module, which
// has a logger of its own), put in front of the ring; after init_logging.
void keep_earlier_lines(std::vector<std::string> lines);
// Copies of the ring's lines, oldest first; empty before init_logging.
std::vector<std::string> recent_lines();

// The process-wide maximum level, 0 (nothing) to 5 (trace).
void set_max_level(int level);
int max_level();

// The level words; the index is the level number, 0 is off.
inline constexpr std::array<std::string_view, 6> kLevelWords{"off", "error", "warn", "info", "debug", "trace"};

// The level number of "error" .. "trace" (exact, lower case).
std::optional<int> level_from_word(std::string_view word);
// The level a value of the level variable selects (null: unset).
int level_from_variable(const char* value);

// Whether a record passes at the given maximum: the program's own targets up
// to the maximum, the updater library only when debugging, every other library
// at error and warn only.
bool passes(core::log::Level level, std::string_view target, int max_level);

// The text with control characters, line and paragraph separators and
// direction marks written as \x1b or \u{202e}, and bytes that are not UTF-8
// as \xff: one record stays one line and shows as it was.
std::string escape_controls(std::string_view text);

// "HH:MM:SS.mmm LEVEL target: message", the time of day in UTC, target and
// message escaped.
std::string format_line(std::chrono::system_clock::time_point when, core::log::Level level, std::string_view target,
                        std::string_view message);

// Opens the log file for appending (directory made and set to 0700, file
// created 0600; either refused when it is a link or another user's) and
// empties it when it was larger than kMaxStartSize. The error says why there
// is no file.
core::Result<int, std::string> open_log_file(const std::filesystem::path& path);

class LogBuffer {
 public:
  // Takes over the file descriptor; -1 for no file.
  explicit LogBuffer(int fd);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  bool enabled(core::log::Level level, std::string_view target) const;
  void log(core::log::Level level, std::string_view target, std::string_view message);
  void flush();
  std::vector<std::string> lines() const;
  // Older lines in front of the ring, which keeps its newest kRingLines.
  void keep_earlier(std::vector<std::string> earlier);

 private:
  mutable std::mutex ring_mutex_;
  std::deque<std::string> ring_;
  std::mutex file_mutex_;
  int fd_;
};

}  // namespace logbuf
