// The real program with IBus and a GTK password field that has the focus
// before the program starts and before every dictation: nothing dictated may
// ever reach that field, and the history keeps the text as undelivered.
#include <gtest/gtest.h>


#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

TEST(PasswordDesktopTest, NothingDictatedReachesAPasswordFieldFocusedBeforeStartAndEachDictation) {
  ime::testing::Desktop desktop;
  desktop.set_global_engine("xkb:us::eng");
  ime::testing::TestApp field({"pw:8", "a:0"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("pw"));

  TempDir dir;
  const fs::path words = testing_support::prepare_dictation(dir, {"cloud", "code"});

  // The first dictation after a start is where the race was: several starts,
  // several dictations each.
  constexpr int kStarts = 3;
  constexpr std::size_t kDictations = 2;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    QuorvaneProgram program(dir);
    // The log file grows across the starts: each wait counts from what is there.
    const std::string before = program.log();
    const auto logged = [&](const std::string& line, std::size_t more) {
      return ime::testing::eventually([&] { return count(program.log(), line) >= count(before, line) + more; }, 40s);
    };
    pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
    ASSERT_TRUE(program.wait_typing_ready(before.size())) << program.log();
    ASSERT_TRUE(logged("loaded in", 1)) << program.log();
    for (std::size_t round = 1; round <= kDictations; ++round) {
      SCOPED_TRACE("dictation " + std::to_string(round));
      ASSERT_TRUE(field.focus_window("pw"));
      const std::size_t from = program.log().size();
      EXPECT_EQ(program.run({"start"}), 0);
      // The default word fix writes what it hears as "Claude Code".
      ASSERT_TRUE(program.wait_until_heard("Code", from)) << program.log();
      EXPECT_EQ(program.run({"stop"}), 0);
      ASSERT_TRUE(logged("dictation finished:", round)) << program.log();
    }
    EXPECT_EQ(program.run({"quit"}), 0);
    EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
    EXPECT_EQ(field.text("pw"), "") << program.log();
  }

  EXPECT_EQ(field.text("pw"), "");
  for (const auto& shown : field.preedit_history("pw")) EXPECT_EQ(shown, "");
  // Whatever of it the history holds is marked undelivered.
  QuorvaneProgram reader(dir);
  std::string history = reader.history();
  EXPECT_EQ(count(history, "\"undelivered\":false"), 0u) << history;
  EXPECT_EQ(count(history, "\"undelivered\":true"), count(history, "\n")) << history;
}

}  // namespace
