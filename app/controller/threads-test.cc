// The controller when no thread can start (a task limit reached): each start
// of the run's thread, a timer or a worker that is refused becomes an error
// the user sees, and what was said is typed and recorded as far as it went.
#include <gtest/gtest.h>

#include "app/controller/test-support.h"
#include "tests/support/thread-gate.h"

namespace controller::testing {
namespace {

const FocusInfo kEditor = field("ctx-1", "gtk3-im:gedit");
const std::string kRefused = "Could not start a thread: Resource temporarily unavailable";

// One gate for the test thread and every thread it starts, for the whole run:
// the filter cannot be left.
testing_support::ThreadGate& gate() {
  static testing_support::ThreadGate* gate = [] {
    auto* made = new testing_support::ThreadGate();
    if (!made->enter_here()) testing_support::skip("the kernel refused the seccomp filter");
    return made;
  }();
  return *gate;
}

class ThreadsTest : public ControllerTest {
 protected:
  void SetUp() override {
    gate().open();
    ControllerTest::SetUp();
  }
  void TearDown() override {
    gate().open();
    ControllerTest::TearDown();
  }
};

TEST_F(ThreadsTest, ADictationWithoutItsThreadFailsToStartAndStopsTheEngine) {
  sink->set_focus(kEditor);
  gate().close();
  auto started = start_dictation(c, request(), false);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kRefused);
  EXPECT_FALSE(is_session_active(c));
  EXPECT_EQ(engine->stops(), 1u) << "the engine's session is not left running unread";
  EXPECT_EQ(last()->phase, Phase::Error);
  EXPECT_EQ(last()->error, kRefused);
  EXPECT_EQ(last()->error_page, "diagnostics");
  EXPECT_TRUE(host->records().empty());
  EXPECT_FALSE(mic_test(c, true, request()).ok()) << "the microphone test cannot start either";

  gate().open();
  start();
  engine->update("Hello ", "");
  EXPECT_TRUE(typed("ctx-1", "Hello "));
}

TEST_F(ThreadsTest, AFinishedDictationIsRecordedAndThePillSaysWhyItStays) {
  sink->set_focus(kEditor);
  start();
  engine->update("Hello ", "");
  ASSERT_TRUE(typed("ctx-1", "Hello "));
  gate().close();
  engine->final_text("world.");
  ASSERT_TRUE(typed("ctx-1", "Hello world."));
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "Hello world.");
  EXPECT_FALSE(host->records()[0].undelivered);
  // The idle timer was refused: the pill shows it instead of leaving by itself.
  ASSERT_TRUE(reaches(Phase::Error));
  EXPECT_EQ(last()->error, kRefused);
  EXPECT_GT(gate().refused(), 0);
  gate().open();
  close_pill(c);
  EXPECT_EQ(last()->phase, Phase::Idle);
}

TEST_F(ThreadsTest, AWriteLikeMeRewriteThatCannotStartTypesTheWordsAsSaid) {
  sink->set_focus(kEditor);
  start(true);
  engine->update("hey there ", "");
  ASSERT_TRUE(published([](const status::Status& s) { return s.phase == Phase::Writing; }));
  gate().close();
  engine->final_text("thanks");
  ASSERT_TRUE(typed("ctx-1", "hey there thanks"));
  EXPECT_TRUE(host->rewrite_requests().empty());
  ASSERT_TRUE(recorded());
  EXPECT_EQ(host->records()[0].text, "hey there thanks");
  // Its note's timer is refused too: the pill keeps the error.
  ASSERT_TRUE(reaches(Phase::Error));
  EXPECT_EQ(last()->error, kRefused);
}

}  // namespace
}  // namespace controller::testing
