#pragma once
// Desktop tests (and benchmarks) of the real program under what an AI tool or
// another local caller can do to it: the built program with its control socket on, a GTK
// window with two fields behind a real ibus-daemon, and a dictation whose
// words are checked where the user sees them: typed into the field and
// recorded in the history. With the program's peak descriptors and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/mcp/test-support.h"
#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace mcp_testing {

// Open descriptors of a process; with `open_on`, only those open on that file.
inline std::size_t descriptors(pid_t pid, const std::optional<fs::path>& open_on = std::nullopt) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!open_on || fs::read_symlink(it->path(), ec) == *open_on) ++n;
  }
  return n;
}

// The highest figure `read` gave while this lived, read every few ms: a
// process's descriptors or threads.
class SampledPeak {
 public:
  explicit SampledPeak(std::function<long()> read) : thread_([this, read = std::move(read)] {
    while (!done_) {
      peak_ = std::max(peak_.load(), read());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~SampledPeak() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_ = false;
  std::atomic<long> peak_ = 0;
  std::thread thread_;
};

// The most descriptors a process held while this lived.
inline SampledPeak descriptor_peak(pid_t pid) {
  return SampledPeak([pid] { return static_cast<long>(descriptors(pid)); });
}

// Dictations of "Hello world" in the program's history file.
inline std::size_t dictations_recorded(const testing_support::QuorvaneProgram& program) {
  const std::string history = program.history();
  std::size_t n = 0;
  for (std::size_t at = history.find("\"text\":\"Hello world\""); at != std::string::npos;
       at = history.find("\"text\":\"Hello world\"", at + 1)) {
    ++n;
  }
  return n;
}

// Toggles a dictation of the program `pid` (started with "hello world" as its
// test audio) on into an empty `field` of `window`, waits until its words
// are heard, and stops it: the words must be typed into the field and
// recorded. What went wrong, or nothing. (The log is no guide: a second
// launch empties it once it is past 1 MiB, as a flood's requests make it.)
inline std::string dictation_fault(ime::testing::TestApp& window, testing_support::QuorvaneProgram& program,
                                   pid_t pid, const std::string& field) {
  if (!window.focus(field)) return "the field " + field + " did not get the focus";
  const std::size_t recorded = dictations_recorded(program);
  if (program.run({"toggle"}) != 0) return "the toggle failed";
  if (!ime::testing::eventually(
          [&] { return (window.text(field) + window.preedit(field)).find("world") != std::string::npos; },
          std::chrono::seconds(60))) {
    return "nothing heard; typed: " + window.text(field) + "\n" + program.errors(pid);
  }
  if (program.run({"stop"}) != 0) return "the stop failed";
  if (!window.wait_for_text(field, "Hello world", std::chrono::seconds(30))) return "typed: " + window.text(field);
  if (!ime::testing::eventually([&] { return dictations_recorded(program) == recorded + 1; },
                                std::chrono::seconds(30))) {
    return "not recorded: " + program.history();
  }
  return {};
}

class ProgramWithDictation : public testing::Test {
 protected:
  // Starts the program with the control socket on and "hello world" as its
  // test audio; `in_child` as QuorvaneProgram::start has it.
  void start_program(const std::function<void()>& in_child = {}) {
    ASSERT_TRUE(field_.ready());
    ASSERT_TRUE(field_.focus_window("a"));
    testing_support::write_settings(dir_, R"({"onboarding_done": true, "mcp_enabled": true})");
    // The silence after the words keeps the dictation going until the stop.
    const fs::path words = testing_support::write_words(dir_, {"hello", "world"}, 60.0);
    pid_ = program_.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=info"}, in_child);
    ASSERT_TRUE(program_.ready_to_type()) << program_.log();
    ASSERT_TRUE(program_.wait_for_log("mcp: AI tools can use Quorvane (")) << program_.log();
    const std::string log = program_.log();
    const std::size_t at = log.find("mcp: AI tools can use Quorvane (") + 32;
    socket_ = log.substr(at, log.find(')', at) - at);
    ASSERT_TRUE(field_.focus_window("a"));
  }

  // A dictation into `field`, typed and recorded.
  void dictate(const std::string& field) { EXPECT_EQ(dictation_fault(field_, program_, pid_, field), ""); }

  void TearDown() override {
    if (pid_ <= 0) return;
    RecordProperty("peak_memory_kb",
                   std::to_string(testing_support::proc_number("VmHWM", std::to_string(pid_)).value_or(-1)));
    // Standard error has every line of the log, which a second launch may have emptied.
    EXPECT_EQ(program_.errors(pid_).find("Too many open files"), std::string::npos);
    EXPECT_EQ(program_.run({"quit"}), 0);
    EXPECT_EQ(program_.wait(pid_, std::chrono::seconds(20)), 0) << program_.log();
  }

  ime::testing::Desktop desktop_;
  ime::testing::TestApp field_{{"a:0", "b:0"}};
  TempDir dir_;
  testing_support::QuorvaneProgram program_{dir_};
  pid_t pid_ = -1;
  fs::path socket_;
};

}  // namespace mcp_testing
