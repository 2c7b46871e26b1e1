// The real program with IBus and a GTK password field that has the focus
// before the program starts and before every dictation: nothing dictated may
// ever reach that field, and the history keeps the text as undelivered; the
// text held from it goes to the field the user then presses the shortcut in.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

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

// A dictation that began in the password field never had a field of its own:
// toggling in a text field puts the held words there, as "Put it here" does,
// instead of starting a dictation that keeps them only in the history. The
// entry's duration is the dictation's, not the time the words waited.
// Paste-last there afterwards says that the text went to the clipboard.
TEST_F(PasswordDesktopTest, WordsHeldFromAPasswordFieldGoToTheFieldTheShortcutIsPressedIn) {
  TempDir dir;
  const fs::path words = testing_support::prepare_dictation(dir, {"hello", "world"});
  QuorvaneProgram program(dir);
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(program.ready_to_type()) << program.log();
  ASSERT_TRUE(field.focus_window("pw"));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(program.run({"toggle"}), 0);
  ASSERT_TRUE(program.wait_until_heard("world")) << program.log();
  EXPECT_EQ(program.run({"stop"}), 0);
  ASSERT_TRUE(program.wait_for_log("dictation finished", 30s)) << program.log();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(field.text("pw"), "");

  const std::size_t from = program.log().size();
  ASSERT_TRUE(field.focus("a"));
  ASSERT_TRUE(program.wait_for_log("→ PausedFocus", 30s, from)) << program.log();
  // The words wait there longer than the whole dictation took.
  std::this_thread::sleep_until(ended + (ended - began));
  EXPECT_EQ(program.run({"toggle"}), 0);
  EXPECT_TRUE(field.wait_for_text("a", "Hello world", 30s)) << "typed: " << field.text("a") << "\n" << program.log();
  EXPECT_TRUE(program.wait_for_log("put here (gtk3-im:ime-test-app.py)", 10s, from)) << program.log();
  const std::string log = program.log();
  EXPECT_EQ(log.find("speech session started", from), std::string::npos) << "the toggle started a dictation\n" << log;
  EXPECT_EQ(field.text("pw"), "");

  // Paste-last into the password field copies instead, and says so where it was asked.
  ASSERT_TRUE(field.focus("pw"));
  const pid_t paste = program.start({"paste-last"});
  EXPECT_EQ(program.wait(paste, 20s), 0) << program.log();
  EXPECT_EQ(program.output(paste),
            "The focused field is a password field: the last dictation is on the clipboard instead.\n")
      << program.log();
  EXPECT_EQ(field.text("pw"), "");

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
  const std::string history = program.history();
  EXPECT_EQ(count(history, "\n"), 1u) << history;
  EXPECT_EQ(count(history, "\"undelivered\":false"), 1u) << history;
  EXPECT_EQ(count(history, "\"target_client\":\"gtk3-im:ime-test-app.py\""), 1u) << history;
  std::smatch duration;
  ASSERT_TRUE(std::regex_search(history, duration, std::regex(R"("duration_ms":(\d+))"))) << history;
  EXPECT_LE(std::stoll(duration[1]), std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count())
      << history;
}

}  // namespace
