#pragma once
// Starts of the real program, build/quorvane, for desktop tests and
// benchmarks: each with folders of its own for settings, data and the log
// (inside a test's TempDir), the generated models and no global shortcuts.
// Standard output and error go to files; every process started is killed at the end.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test-support.h"

namespace testing_support {

class QuorvaneProgram {
 public:
  // `program`: another build's launcher, for benchmarks that compare two.
  explicit QuorvaneProgram(const TempDir& dir, std::filesystem::path program = binary_dir() / "quorvane")
      : dir_(dir), program_(std::move(program)) {}
  ~QuorvaneProgram();
  QuorvaneProgram(const QuorvaneProgram&) = delete;
  QuorvaneProgram& operator=(const QuorvaneProgram&) = delete;

  // The "NAME=value" entries every start gets on top of the test's
  // environment: the folders, the models, no shortcuts, the log level.
  std::vector<std::string> environment() const;
  // extra_env: "NAME=value" entries on top of those; in_child runs in the
  // child just before the program replaces it (system calls only).
  pid_t start(const std::vector<std::string>& words, const std::vector<std::string>& extra_env = {},
              const std::function<void()>& in_child = {});
  // The exit status, or -1 when it did not end in time.
  int wait(pid_t pid, std::chrono::milliseconds timeout);
  // Starts a launch and waits for its end.
  int run(const std::vector<std::string>& words, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // What a launch wrote to standard error, or to standard output, so far.
  std::string errors(pid_t pid) const;
  std::string output(pid_t pid) const;
  std::string log() const;
  // The first log line holding `text` after byte `from`, or "" if none does.
  std::string logged_line(std::string_view text, std::size_t from = 0) const;
  // When the first log line holding `text` after byte `from` was written,
  // from the time of day the program stamps on each line (UTC).
  std::optional<std::chrono::system_clock::time_point> logged_at(std::string_view text, std::size_t from = 0) const;
  // `from`: a byte of the log to look after, such as its size before a dictation.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                    std::size_t from = 0) const;
  // The recogniser has heard `last_word` after byte `from` of the log: one of
  // its decodes (logged at debug level), a window's or the utterance's last,
  // ends with it. A stop from then on keeps every word up to it, however late
  // the machine runs the session.
  bool wait_until_heard(std::string_view last_word, std::size_t from = 0) const;
  // The text sink has turned ready after byte `from` of the log. On a loaded
  // machine the engine can claim its name well after the sink's first waits.
  bool wait_typing_ready(std::size_t from = 0) const;
  // The first instance is up, types through IBus and has its speech model;
  // `from` as wait_for_log has it, for a start after others.
  bool ready_to_type(std::size_t from = 0) const;
  std::string history() const;

 private:
  bool wait_for_any_line(std::initializer_list<std::string_view> texts, std::chrono::milliseconds timeout,
                         std::size_t from) const;
  std::filesystem::path launch_file(std::size_t launch, std::string_view stream) const;
  std::string launch_text(pid_t pid, std::string_view stream) const;

  const TempDir& dir_;
  std::filesystem::path program_;
  std::vector<pid_t> pids_;
};

// The program's settings file in `dir`, with its folders.
void write_settings(const TempDir& dir, const std::string& json);

// words.wav in `dir` for QUORVANE_TEST_AUDIO: the tone words, then silence
// (a second lets the recogniser settle; more keeps a dictation listening).
// Returns its path.
std::filesystem::path write_words(const TempDir& dir, std::initializer_list<std::string_view> words,
                                  double silence_after = 1.0);

// A first dictation's set-up in `dir`: settings with the onboarding done, and
// write_words' file, whose path it returns.
std::filesystem::path prepare_dictation(const TempDir& dir, std::initializer_list<std::string_view> words);

}  // namespace testing_support
