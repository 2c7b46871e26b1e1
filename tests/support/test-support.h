#pragma once
// Helpers shared by the tests: temporary folders, fixture paths, skips.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace testing_support {

// Exit status that CTest reports as a skip.
inline constexpr int kSkipExitCode = 77;

// Prints why and ends the test process as skipped (as failed in CI).
[[noreturn]] void skip(std::string_view why);
// Skips unless the program is found on PATH (or is an existing absolute path).
void require_program(std::string_view program);

// The node every step that needs Node.js runs, chosen at configure time
// (scripts/pick-node.sh): never the one on PATH.
std::filesystem::path node_program();

// A fresh folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for a scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// The threads a process has now (this one by default), from /proc.
std::size_t thread_count(const std::string& pid = "self");
// The process and all its descendants, read from /proc.
std::vector<pid_t> process_tree(pid_t root);
// Whether a thread of the process has a name (as Linux keeps it: at most 15
// bytes) that begins with `prefix`.
bool has_thread_named(const std::string& prefix, const std::string& pid = "self");
// A field of /proc/PID/status (this process's by default), or of another
// /proc/PID file of "Name: value" lines such as smaps_rollup: the first word
// of its value, "1234" of "VmHWM:  1234 kB" or "S" of "State:  S (sleeping)".
// Nothing when the process or the field is gone.
std::optional<std::string> proc_field(std::string_view field, const std::string& pid = "self",
                                      std::string_view file = "status");
// That field as a number: kB for a size, a count for Threads.
std::optional<long> proc_number(std::string_view field, const std::string& pid = "self",
                                std::string_view file = "status");

// Waits until pred() holds; false on time-out. Checks often at first, then
// every 20 ms, so a condition that runs a program does not flood the machine.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

// True when pred() holds throughout the duration (for "nothing happens").
template <class Pred>
bool stays(Pred pred, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pred()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// From now on every new thread needs a 256 MiB stack, and the address space
// is capped so that only `threads` more of them fit. Skips when it cannot.
void refuse_threads(int threads = 0);

// Runs fn with threads refused so: for the paths on which the system refuses
// a thread. Call it inside a death test (a child process).
template <class Fn>
void with_threads_refused(Fn fn, int threads = 0) {
  refuse_threads(threads);
  fn();
}

// Runs a program with its arguments, no shell; true when it exits with 0.
bool run_program(const std::vector<std::string>& args);

struct Captured {
  int status = 127;  // the exit code; 128 + the signal when killed; 127 when it did not start
  std::string out;
  std::string err;
};
// Runs a program (found on PATH) to its end with exactly `env` as its
// environment and standard input from /dev/null; keeps what it prints.
Captured run_captured(const std::vector<std::string>& args, const std::vector<std::string>& env);
// This process's environment, to pass on to run_captured with additions.
std::vector<std::string> current_environment();

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Gives the path (a link itself, not its target) to uid and its group, and
// the mode unless it is a link; a failure fails the calling test. Needs root
// for another uid.
void own(const std::filesystem::path& path, uid_t uid, unsigned mode);

inline std::filesystem::path source_dir() { return QUORVANE_SOURCE_DIR; }
inline std::filesystem::path binary_dir() { return QUORVANE_BINARY_DIR; }
// The generated models, installed as a download would install them.
inline std::filesystem::path test_models_dir() { return QUORVANE_TEST_MODELS_DIR; }
// The real Silero models from npm (silero_vad_legacy.onnx, silero_vad_v5.onnx).
inline std::filesystem::path silero_dir() { return QUORVANE_SILERO_DIR; }

}  // namespace testing_support
