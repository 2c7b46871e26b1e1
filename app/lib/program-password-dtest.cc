// The real program with IBus and a GTK password field that has the focus
// before the program starts and before every dictation: nothing dictated may
// ever reach that field or, afterwards, any other, and the history keeps the
// text as undelivered.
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

// A desktop with IBus and a window whose password field "pw" has the focus,
// beside a text field "a".
class PasswordDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.set_global_engine("xkb:us::eng");
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(field.focus_window("pw"));
  }

  ime::testing::Desktop desktop;
  ime::testing::TestApp field{{"pw:8", "a:0"}};
};

TEST_F(PasswordDesktopTest, NothingDictatedReachesAPasswordFieldFocusedBeforeStartAndEachDictation) {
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

// Words dictated into the password field stay there, for Copy and the
// history. The next dictation, spoken with no text field focused, is put
// into the text field afterwards (paste-last puts held text as the pill's
// "Put it here" does) with only its own words, which the pill shows; and the
// shortcut pressed in the text field after another password dictation starts
// a dictation instead of typing the password words.
TEST_F(PasswordDesktopTest, PasswordWordsStayPutAndPutItHereTypesOnlyWhatThePillShows) {
  ime::testing::TestApp button{{}};  // a window without a text field
  ASSERT_TRUE(button.ready());
  TempDir dir;
  testing_support::prepare_dictation(dir, {"one", "two", "three"});
  const fs::path words = testing_support::write_words(dir, {"one", "two", "three"});
  QuorvaneProgram program(dir);
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(program.ready_to_type()) << program.log();
  // Each session reads the words file anew; `last` is the last word heard.
  const auto dictate = [&](std::initializer_list<std::string_view> said, std::string_view last) {
    testing_support::write_words(dir, said);
    const std::size_t from = program.log().size();
    EXPECT_EQ(program.run({"toggle"}), 0);
    ASSERT_TRUE(program.wait_until_heard(last, from)) << program.log();
    EXPECT_EQ(program.run({"stop"}), 0);
    ASSERT_TRUE(program.wait_for_log("dictation finished", 30s, from)) << program.log();
  };

  ASSERT_TRUE(field.focus_window("pw"));
  dictate({"one", "two", "three"}, "three");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(field.focus_elsewhere(button.xid()));
  dictate({"cloud", "code"}, "Code");  // the default word fix: "Claude Code"
  if (HasFatalFailure()) return;
  std::size_t from = program.log().size();
  ASSERT_TRUE(field.focus_window("pw"));
  ASSERT_TRUE(field.focus("a"));
  ASSERT_TRUE(program.wait_for_log("→ PausedFocus", 30s, from)) << program.log();
  const pid_t paste = program.start({"paste-last"});
  EXPECT_EQ(program.wait(paste, 20s), 0) << program.log();
  ASSERT_TRUE(program.wait_for_log("put here (gtk3-im:ime-test-app.py) → Ok", 30s, from)) << program.log();
  // The field tells its text a moment after the engine typed it.
  EXPECT_TRUE(field.wait_for_text("a", "Claude Code")) << field.text("a") << "\n" << program.log();

  ASSERT_TRUE(field.focus("pw"));
  dictate({"one", "two", "three"}, "three");
  if (HasFatalFailure()) return;
  from = program.log().size();
  ASSERT_TRUE(field.focus("a"));
  ASSERT_TRUE(program.wait_for_log("focus: true gtk3-im:ime-test-app.py purpose 0", 30s, from)) << program.log();
  testing_support::write_words(dir, {"hello", "world"});
  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_for_log("dictation started", 30s, from)) << "the shortcut typed instead\n" << program.log();
  ASSERT_TRUE(program.wait_until_heard("world", from)) << program.log();
  EXPECT_EQ(program.run({"stop"}), 0);
  // (A field that gets the focus selects its text: the new words replace it.)
  EXPECT_TRUE(ime::testing::eventually([&] { return field.text("a").ends_with("Hello world"); }, 30s))
      << field.text("a") << "\n" << program.log();
  EXPECT_EQ(field.text("a").find("One"), std::string::npos) << field.text("a");
  EXPECT_EQ(field.text("pw"), "");

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
  // Both password dictations are in the history, untyped; the others typed.
  const std::string history = program.history();
  EXPECT_EQ(count(history, "\n"), 4u) << history;
  EXPECT_EQ(count(history, "\"text\":\"One two three\""), 2u) << history;
  EXPECT_EQ(count(history, "\"undelivered\":true"), 2u) << history;
  EXPECT_EQ(count(history, "\"undelivered\":false"), 2u) << history;
}

}  // namespace
