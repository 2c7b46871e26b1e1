// The real program with IBus: a dictation started and stopped by second
// launches is typed into the focused GTK field through the input-method
// engine, lands in the history, and quit gives the user's IBus engine back;
// an engine that stops answering holds up nothing but the typing.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

// Starts the program with a dictation of "hello world" while field "a" of
// `field` has the focus; its pid in `pid`.
void start_program(QuorvaneProgram& program, ime::testing::TestApp& field, const TempDir& dir, pid_t& pid) {
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("a"));
  const fs::path words = testing_support::prepare_dictation(dir, {"hello", "world"});
  pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(program.ready_to_type()) << program.log();
  // The pill never takes the focus: the field keeps it.
  ASSERT_TRUE(field.focus_window("a"));
}

TEST(TypingDesktopTest, DictationIsTypedIntoTheFocusedFieldAndQuitRestoresIbus) {
  ime::testing::Desktop desktop;
  bool has_xkb = desktop.set_global_engine("xkb:us::eng");
  ime::testing::TestApp field({"a:0", "b:0"});
  TempDir dir;
  QuorvaneProgram program(dir);
  pid_t first = 0;
  start_program(program, field, dir, first);
  if (::testing::Test::HasFatalFailure()) return;

  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_until_heard("world")) << program.log();
  EXPECT_EQ(program.run({"stop"}), 0);
  EXPECT_TRUE(field.wait_for_text("a", "Hello world", 30s)) << "typed: " << field.text("a") << "\n" << program.log();
  EXPECT_EQ(field.text("b"), "");

  ASSERT_TRUE(ime::testing::eventually([&] { return !program.history().empty(); }, 30s)) << program.log();
  std::string history = program.history();
  EXPECT_NE(history.find("\"text\":\"Hello world\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"undelivered\":false"), std::string::npos) << history;

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 20s), 0) << program.log();
  if (has_xkb) {
    EXPECT_EQ(desktop.global_engine(), "xkb:us::eng");
    EXPECT_NE(program.log().find("IBus engine xkb:us::eng restored: true"), std::string::npos) << program.log();
  }
}

// The first dictation after a start is bound to its field with the field's
// application, so words held when the focus moved to another field of that
// application are put there by the next toggle, not dropped for a new dictation.
TEST(TypingDesktopTest, HeldWordsOfTheFirstDictationGoToAnotherFieldOfTheSameApplication) {
  ime::testing::Desktop desktop;
  if (!desktop.set_global_engine("xkb:us::eng")) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  ime::testing::TestApp field({"a:0", "b:0"});
  TempDir dir;
  QuorvaneProgram program(dir);
  pid_t first = 0;
  start_program(program, field, dir, first);
  if (::testing::Test::HasFatalFailure()) return;

  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_for_log("target: ")) << program.log();
  ASSERT_TRUE(field.focus("b"));
  EXPECT_EQ(program.run({"stop"}), 0);
  ASSERT_TRUE(program.wait_for_log("dictation finished", 30s)) << program.log();
  ASSERT_EQ(field.text("b"), "") << "typed while the focus was away";
  ASSERT_NE(field.text("a"), "Hello world") << "nothing was held";

  EXPECT_EQ(program.run({"toggle"}), 0);
  EXPECT_TRUE(ime::testing::eventually([&] { return field.text("a") + field.text("b") == "Hello world" ||
                                                     field.text("a") + " " + field.text("b") == "Hello world"; },
                                       10s))
      << "a: " << field.text("a") << ", b: " << field.text("b") << "\n" << program.log();
  EXPECT_TRUE(program.wait_for_log("put here (gtk3-im:ime-test-app.py)", 10s)) << program.log();
  const std::string log = program.log();
  EXPECT_EQ(log.find("speech session started", log.find("speech session started") + 1), std::string::npos)
      << "the toggle started another dictation\n" << log;

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 20s), 0) << program.log();
  // One dictation, recorded with the field's application.
  const std::string history = program.history();
  const auto first_record = history.find("\"target_client\":");
  EXPECT_EQ(first_record, history.find("\"target_client\":\"gtk3-im:ime-test-app.py\"")) << history;
  EXPECT_EQ(history.find("\"target_client\":", first_record + 1), std::string::npos) << history;
}

// The input-method engine's process stopped (SIGSTOP) during a dictation:
// the typing waits for it, but the stop asked by a second launch is answered
// as at any time; once the engine goes on, the words arrive and the
// dictation is recorded.
TEST(TypingDesktopTest, AStoppedEngineHoldsUpOnlyTheTyping) {
  ime::testing::Desktop desktop;
  ime::testing::TestApp field({"a:0"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("a"));

  TempDir dir;
  testing_support::prepare_dictation(dir, {});
  // Silence after the words keeps the dictation listening until the stop.
  const fs::path words = testing_support::write_words(dir, {"hello", "world"}, 30.0);

  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(program.wait_typing_ready()) << program.log();
  ASSERT_TRUE(program.wait_for_log("loaded in")) << program.log();
  std::smatch found;
  const std::string log = program.log();
  ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(IBus engine ready \(Running \{ pid: (\d+) \}\))")))
      << log;
  const pid_t engine = static_cast<pid_t>(std::stoi(found[1]));
  ASSERT_TRUE(field.focus_window("a"));

  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{engine};
  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_for_log("speech session started")) << program.log();
  // The first call to the engine waits out its time limit; from then on
  // nothing waits on it until it answers.
  ASSERT_TRUE(program.wait_for_log("the engine did not answer in time", 60s)) << program.log();

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(program.run({"stop"}), 0);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, 3s) << "one call to the engine waits 3 s; the stop waited for it";
  ASSERT_TRUE(program.wait_for_log("dictation stop requested")) << program.log();

  ::kill(engine, SIGCONT);
  EXPECT_TRUE(field.wait_for_text("a", "Hello world", 60s)) << "typed: " << field.text("a") << "\n" << program.log();
  ASSERT_TRUE(ime::testing::eventually([&] { return !program.history().empty(); }, 30s)) << program.log();
  EXPECT_NE(program.history().find("\"text\":\"Hello world\""), std::string::npos) << program.history();

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 20s), 0) << program.log();
}

}  // namespace
