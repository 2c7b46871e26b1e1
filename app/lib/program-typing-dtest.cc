// The real program with IBus: a dictation started and stopped by second
// launches is typed into the focused GTK field through the input-method
// engine, lands in the history, and quit gives the user's IBus engine back.
#include <gtest/gtest.h>

#include <thread>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

TEST(TypingDesktopTest, DictationIsTypedIntoTheFocusedFieldAndQuitRestoresIbus) {
  ime::testing::Desktop desktop;
  bool has_xkb = desktop.set_global_engine("xkb:us::eng");
  ime::testing::TestApp field({"a:0", "b:0"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("a"));

  TempDir dir;
  const fs::path words = testing_support::prepare_dictation(dir, {"hello", "world"});

  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(program.ready_to_type()) << program.log();
  // The pill never takes the focus: the field keeps it.
  ASSERT_TRUE(field.focus_window("a"));

  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_for_log("speech session started")) << program.log();
  std::this_thread::sleep_for(2500ms);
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

}  // namespace
