// The real program when no thread can start (a task limit reached): stopping
// a dictation still finishes it, types and records what was heard, and says
// on the pill why it stays; nothing aborts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/thread-gate.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;
using testing_support::ThreadGate;

TEST(ThreadsDesktopTest, StoppingWhenNoThreadCanStartFinishesAndRecordsTheDictation) {
  ime::testing::Desktop desktop;
  ime::testing::TestApp field({"a:0"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("a"));

  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true})");
  // The silence after the words keeps the dictation going until the stop.
  const fs::path words = testing_support::write_words(dir, {"hello", "world"}, 120.0);
  QuorvaneProgram program(dir);
  ThreadGate gate;
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"},
                            [&gate] { gate.enter_in_child(); });
  ASSERT_TRUE(gate.attach()) << "the kernel refused the seccomp filter";
  ASSERT_TRUE(program.ready_to_type()) << program.log();
  ASSERT_TRUE(field.focus_window("a"));

  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_for_log("speech session started")) << program.log();
  // Words are being typed: the dictation is under way.
  ASSERT_TRUE(ime::testing::eventually([&] { return !field.text("a").empty(); }, 30s)) << program.log();

  gate.close();
  // GLib keeps an idle thread of its pool ("pool-…", which runs the blocking
  // parts of its asynchronous work) for a while after its last job; a
  // dictation of a few minutes has outlived it. The stop comes once it is gone.
  ASSERT_TRUE(ime::testing::eventually([&] { return !testing_support::has_thread_named("pool-", std::to_string(pid)); },
                                       120s))
      << "GLib's pool thread stays";
  EXPECT_EQ(program.run({"stop"}), 0);
  EXPECT_TRUE(field.wait_for_text("a", "Hello world", 30s)) << "typed: " << field.text("a") << "\n" << program.log();
  ASSERT_TRUE(ime::testing::eventually([&] { return !program.history().empty(); }, 30s))
      << program.log() << "\nstandard error:\n" << program.errors(pid)
      << "\nexit status (-1 while it runs): " << program.wait(pid, 1ms);
  EXPECT_NE(program.history().find("\"text\":\"Hello world\""), std::string::npos) << program.history();
  // The pill cannot go back to idle by itself and says why.
  EXPECT_TRUE(program.wait_for_log("failed to spawn thread: Resource temporarily unavailable", 10s)) << program.log();
  EXPECT_GT(gate.refused(), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the program ended, status " << status << "\n" << program.log();

  gate.open();
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
}

}  // namespace
