/*
 * Turns a log record into one escaped line and hands it to standard error, the log file and a
 * bounded ring in memory. init_logging reads the level, opens the file, publishes a single
 * LogBuffer through an atomic pointer and registers it as the backend of core::log; records then
 * pass through enabled and log. The maximum level is a separate global that is read for each
 * record, so a change applies from the next one. The file and the ring have their own mutexes,
 * which are not held together.
 */
#include "app/logbuf/logbuf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/settings/dirs.h"
#include "app/settings/file-io.h"
#include "core/utf8.h"

namespace logbuf {
namespace {

namespace fs = std::filesystem;

// Starts at info, the same level an unset variable gives.
std::atomic<int> g_max_level{3};
std::mutex g_init_mutex;
// Null until init_logging, then set once and not deleted, so a loaded pointer stays valid without
// a lock.
std::atomic<LogBuffer*> g_buffer{nullptr};

// write may accept only part of the data, so the rest is retried, as is an interrupted call. On
// another error the remainder is dropped without a report.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Characters that would move the cursor, ring the bell, end the line or turn
// text around in a terminal or an editor showing the log. Dictated words and
// file names reach log lines at debug level.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8::sequence_length(text, pos);
    // Zero means no valid sequence starts here. Advancing a single byte lets decoding resume at
    // the next good character.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    // decode gets its own position, so pos still marks the start of the sequence for the append
    // below.
    std::size_t next = pos;
    const char32_t c = utf8::decode(text, next);
    if (!shown_escaped(c)) {
      out.append(text, pos, length);
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
    }
    pos += length;
  }
  return out;
}

void set_max_level(int level) { g_max_level.store(std::clamp(level, 0, 5)); }
int max_level() { return g_max_level.load(std::memory_order_relaxed); }

std::optional<int> level_from_word(std::string_view word) {
  // Starts at 1, so "off" is not accepted as a word and the variable falls back to info.
  for (std::size_t level = 1; level < kLevelWords.size(); ++level) {
    if (kLevelWords[level] == word) return static_cast<int>(level);
  }
  return std::nullopt;
}

int level_from_variable(const char* value) {
  if (!value || !utf8::valid(value)) return 3;
  return level_from_word(value).value_or(3);
}

bool passes(core::log::Level level, std::string_view target, int max) {
  int n = static_cast<int>(level);
  // Tested before the general rule, which would let the updater's errors through at 3. At 4 its
  // debug records pass and trace does not.
  if (target.starts_with(kUpdaterTargetPrefix)) return n <= max && max >= 4;
  if (n > max) return false;
  if (target.starts_with("quorvane")) return true;
  return n <= 2;
}

std::string format_line(std::chrono::system_clock::time_point when, core::log::Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Clamped before the modulo, since a negative remainder would print negative fields.
  if (ms < 0) ms = 0;
  auto of_day = ms % 86'400'000;
  return fmt::format("{:02}:{:02}:{:02}.{:03} {:<5} {}: {}", of_day / 3'600'000, of_day / 60'000 % 60,
                     of_day / 1000 % 60, of_day % 1000, core::log::level_name(level), escape_controls(target),
                     escape_controls(message));
}

fs::path log_path() {
  fs::path base;
  if (auto state = dirs::state_home()) {
    base = *state;
  } else if (auto data = dirs::data_home()) {
    base = *data;
  } else {
    base = dirs::temp_dir();
  }
  return base / "quorvane" / "quorvane.log";
}

core::Result<int, std::string> open_log_file(const fs::path& path) {
  if (auto made = files::make_private_dir(path.parent_path()); !made) return core::err(made.error().message());
  // With O_APPEND each write lands at the current end of the file, also after it has been emptied.
  auto fd = files::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return core::err(fd.error().message());
  struct stat st {};
  // The size is taken from the open descriptor, so the file measured is the one emptied. If either
  // call fails, the old content stays and logging goes on.
  if (::fstat(*fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxStartSize) (void)::ftruncate(*fd, 0);
  return *fd;
}

LogBuffer::LogBuffer(int fd) : fd_(fd) {}

LogBuffer::~LogBuffer() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogBuffer::enabled(core::log::Level level, std::string_view target) const {
  return passes(level, target, max_level());
}

// The newline is added before writing, so text and line end go out together, and removed again for
// the ring.
void LogBuffer::log(core::log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  {
    // Held across the whole line, so a write finished in several parts is not mixed with another
    // thread's.
    std::lock_guard lock(file_mutex_);
    if (fd_ >= 0) write_all(fd_, line);
  }
  line.pop_back();
  // A separate lock, so readers of the ring do not wait for the disk. Two threads may therefore
  // appear in a different order here than in the file.
  std::lock_guard lock(ring_mutex_);
  if (ring_.size() >= kRingLines) ring_.pop_front();
  ring_.push_back(std::move(line));
}

// Taking the lock waits for a file write already under way.
void LogBuffer::flush() {
  // Lines are written unbuffered: nothing to push out.
  std::lock_guard lock(file_mutex_);
}

void LogBuffer::keep_earlier(std::vector<std::string> earlier) {
  std::lock_guard lock(ring_mutex_);
  ring_.insert(ring_.begin(), std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
  while (ring_.size() > kRingLines) ring_.pop_front();
}

std::vector<std::string> LogBuffer::lines() const {
  std::lock_guard lock(ring_mutex_);
  // Copies the strings, so the caller's list is unaffected by later records.
  return {ring_.begin(), ring_.end()};
}

void init_logging() {
  int level = level_from_variable(std::getenv(kLevelVariable));
  auto opened = open_log_file(log_path());
  const int fd = opened ? *opened : -1;
  std::lock_guard lock(g_init_mutex);
  // A repeated call has already opened a second descriptor, which must be closed here or it would
  // leak.
  if (g_buffer.load()) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Never destroyed: threads may log until the process ends.
  auto* buffer = new LogBuffer(fd);
  g_buffer.store(buffer);
  core::log::set_backend({
      [buffer](core::log::Level l, std::string_view target) { return buffer->enabled(l, target); },
      [buffer](core::log::Level l, std::string_view target, std::string_view message) {
        buffer->log(l, target, message);
      },
  });
  set_max_level(level);
  // Comes last so that the warning passes through the new backend at the chosen level; at "error"
  // it is filtered out.
  if (!opened) core::log::warn("quorvane_lib::logbuf", "log: {}; lines go to standard error only", opened.error());
}

void keep_earlier_lines(std::vector<std::string> lines) {
  // Before init_logging there is no ring, and the lines are discarded.
  if (LogBuffer* buffer = g_buffer.load()) buffer->keep_earlier(std::move(lines));
}

std::vector<std::string> recent_lines() {
  LogBuffer* buffer = g_buffer.load();
  if (!buffer) return {};
  return buffer->lines();
}

}  // namespace logbuf
