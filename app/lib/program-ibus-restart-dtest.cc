// The real program while ibus-daemon is killed in the middle of a dictation
// and a new one starts. IBus numbers its input contexts afresh at each start;
// the program and the windows are held stopped over the restart, so that the
// new daemon's context paths are dealt as each test chooses: another
// program's field that gets the target's old path gets none of the words, and
// the target's own field under a new path gets the rest by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

// Input contexts of the running ibus-daemon: "focused" prints the focused
// one's path; "fill N" makes contexts until one numbered N or above (none
// for N = 1, IBus's own fake context), and prints the last one's path.
constexpr char kContexts[] = R"(
import sys
import gi
gi.require_version("IBus", "1.0")
from gi.repository import IBus
bus = IBus.Bus()
if not bus.is_connected():
    sys.exit(1)
if sys.argv[1] == "focused":
    print(bus.current_input_context() or "")
    sys.exit(0)
path = "/org/freedesktop/IBus/InputContext_1"
while int(path.rsplit("_", 1)[1]) < int(sys.argv[2]):
    path = bus.create_input_context("filler").get_object_path()
print(path)
)";

int context_number(const std::string& path) {
  const auto at = path.rfind('_');
  return at == std::string::npos ? -1 : std::atoi(path.c_str() + at + 1);
}

// Makes contexts up to number `last`; the number of the last one made.
int fill_contexts(int last) {
  auto path = ime::testing::run_program({"/usr/bin/python3", "-c", kContexts, "fill", std::to_string(last)});
  return path ? context_number(*path) : -1;
}

int focused_context() {
  auto path = ime::testing::run_program({"/usr/bin/python3", "-c", kContexts, "focused"});
  return path ? context_number(*path) : -1;
}

std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

// Processes stopped (SIGSTOP) until continued, at the latest at the end.
struct Stopped {
  std::vector<pid_t> pids;
  explicit Stopped(std::vector<pid_t> stopped) : pids(std::move(stopped)) {
    for (pid_t pid : pids) ::kill(pid, SIGSTOP);
  }
  ~Stopped() { resume(); }
  void resume() {
    for (pid_t pid : pids) ::kill(pid, SIGCONT);
    pids.clear();
  }
};

class IbusRestartDesktopTest : public ::testing::Test {
 protected:
  // With a user's engine to switch to, the engine learns each field's client.
  void SetUp() override { desktop.set_global_engine("xkb:us::eng"); }

  // A dictation of 41 words into field "b" of the program fieldsB.py, until
  // five of them are typed; the target's context number in `target`.
  void dictate_into_b(int& target) {
    ASSERT_TRUE(fields_b.ready());
    ASSERT_TRUE(fields_b.focus_window("b"));
    testing_support::prepare_dictation(dir, {});
    const fs::path words = testing_support::write_words(
        dir,
        {"one", "two", "three", "hello", "world", "one", "two", "three", "hello", "world", "one", "two", "three",
         "hello", "world", "one", "two", "three", "hello", "world", "one", "two", "three", "hello", "world", "one",
         "two", "three", "hello", "world", "one", "two", "three", "hello", "world", "one", "two", "three", "hello",
         "world", "Then"},
        30.0);
    pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
    ASSERT_TRUE(program.ready_to_type()) << program.log();
    ASSERT_TRUE(fields_b.focus_window("b"));
    EXPECT_EQ(program.run({"toggle"}), 0);
    ASSERT_TRUE(program.wait_for_log("target: gtk3-im:fieldsB.py (", 30s)) << program.log();
    std::smatch found;
    const std::string log = program.log();
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(target: gtk3-im:fieldsB\.py \(\S+_(\d+), purpose)")))
        << log;
    target = std::stoi(found[1]);
    ASSERT_TRUE(ime::testing::eventually([&] { return word_count(fields_b.text("b")) >= 5; }, 30s))
        << fields_b.text("b") << "\n" << program.log();
  }

  // After the restart: the rest is heard, the dictation stopped and finished.
  void finish_dictation(std::size_t from) {
    ASSERT_TRUE(program.wait_for_log("IBus engine activated", 60s, from)) << program.log();
    // The last word, in a decode of the window or in the utterance's last one.
    ASSERT_TRUE(ime::testing::eventually(
        [&] {
          const std::string log = program.log();
          return log.find("Then] -> commit", from) != std::string::npos ||
                 log.find("\"Then\"] -> commit", from) != std::string::npos;
        },
        60s))
        << program.log();
    EXPECT_EQ(program.run({"stop"}), 0);
    ASSERT_TRUE(program.wait_for_log("dictation finished", 30s, from)) << program.log();
  }

  // Kills ibus-daemon with the program and window B stopped, starts a new
  // one and makes contexts in it up to number `last` before anything else
  // can; the number of the last one made. The two stay stopped until
  // `stopped->resume()`.
  int restart_ibus(int last) {
    stopped.emplace(std::vector<pid_t>{pid, static_cast<pid_t>(fields_b.pid())});
    desktop.stop_ibus();
    desktop.start_ibus();
    return fill_contexts(last);
  }

  void quit() {
    EXPECT_EQ(program.run({"quit"}), 0);
    EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
  }

  ime::testing::Desktop desktop;
  ime::testing::TestApp fields_b{{"b:0"}, "fieldsB.py"};
  TempDir dir;
  QuorvaneProgram program{dir};
  pid_t pid = 0;
  std::optional<Stopped> stopped;
};

// The new daemon gives window A of another program the target's old path,
// and the focus is there: none of the words reach A.
TEST_F(IbusRestartDesktopTest, AnotherProgramsFieldGivenTheTargetsOldPathGetsNoWords) {
  int target = 0;
  dictate_into_b(target);
  if (HasFatalFailure()) return;

  const std::size_t from = program.log().size();
  ASSERT_EQ(restart_ibus(target - 1), target - 1) << "the new daemon has made more contexts than the old";
  ime::testing::TestApp fields_a({"a:0"}, "fieldsA.py");
  ASSERT_TRUE(fields_a.ready());
  ASSERT_TRUE(fields_a.focus_window("a"));
  ASSERT_TRUE(ime::testing::eventually([&] { return focused_context() == target; }, 10s))
      << "A's field has context " << focused_context() << ", not " << target;
  stopped->resume();

  finish_dictation(from);
  if (HasFatalFailure()) return;
  EXPECT_EQ(fields_a.text("a"), "") << program.log();
  quit();
  EXPECT_EQ(fields_a.text("a"), "");
  const std::string history = program.history();
  EXPECT_NE(history.find("\"undelivered\":true"), std::string::npos) << history;
}

// The target's field gets a new path from the new daemon: typing resumes
// there by itself, and the field ends with what the history holds.
TEST_F(IbusRestartDesktopTest, TheTargetsFieldUnderANewPathGetsTheRestByItself) {
  int target = 0;
  dictate_into_b(target);
  if (HasFatalFailure()) return;

  const std::size_t from = program.log().size();
  ASSERT_GE(restart_ibus(target), target);
  stopped->resume();
  ASSERT_TRUE(fields_b.focus_window("b"));
  ASSERT_TRUE(ime::testing::eventually([&] { return focused_context() > target; }, 10s))
      << "B's field has context " << focused_context();

  finish_dictation(from);
  if (HasFatalFailure()) return;
  std::string history;
  ASSERT_TRUE(ime::testing::eventually([&] { return !(history = program.history()).empty(); }, 30s));
  const std::string said = nlohmann::json::parse(history.substr(0, history.find('\n')))["text"];
  EXPECT_EQ(word_count(said), 41u) << said;
  EXPECT_TRUE(ime::testing::eventually([&] { return fields_b.text("b") == said; }, 30s))
      << "typed: " << fields_b.text("b") << "\nsaid: " << said << "\n" << program.log();
  quit();
}

}  // namespace
