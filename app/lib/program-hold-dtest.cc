// The real program with IBus and its X11 key grab, held to talk: the focused
// field keeps the focus while the shortcut is down, so the words reach it as
// they are heard rather than on the release.
#include <gtest/gtest.h>

#include <thread>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

TEST(HoldDesktopTest, AHeldShortcutKeepsTheFocusedField) {
  ime::testing::Desktop desktop;
  ime::testing::TestApp field({"a:0"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(field.focus_window("a"));

  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true, "mode": "hold"})");
  // Silence after the words keeps the dictation listening while the keys are down.
  const fs::path words = testing_support::write_words(dir, {"hello", "world"}, 4.0);

  QuorvaneProgram program(dir);
  // A name without a value takes it out of the environment: the shortcut is wanted here.
  pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_NO_SHORTCUT"});
  ASSERT_TRUE(program.wait_for_log("global shortcut registered: Ctrl+Alt+Space")) << program.log();
  ASSERT_TRUE(program.wait_for_log("typing ready", 40s)) << program.log();
  ASSERT_TRUE(program.wait_for_log("loaded in")) << program.log();
  ASSERT_TRUE(field.focus_window("a"));

  const std::size_t before_hold = program.log().size();
  const auto held_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keydown", "ctrl+alt+space"}));
  bool heard_while_held = testing_support::eventually(
      [&] { return !field.preedit_history("a").empty() || !field.text("a").empty(); }, 30s);
  // Held well past the keyboard's repeat delay: each repeated press makes the
  // grab take the keyboard again for a moment.
  std::this_thread::sleep_until(held_at + 3s);
  const std::string during_hold = program.log().substr(before_hold);
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "ctrl+alt+space"}));
  EXPECT_TRUE(heard_while_held) << program.log();
  EXPECT_EQ(during_hold.find("focus: false"), std::string::npos) << "the field lost the focus while the keys were held\n"
                                                                 << during_hold;
  EXPECT_EQ(during_hold.find("preedit withdrawn"), std::string::npos) << during_hold;
  EXPECT_TRUE(testing_support::eventually([&] { return field.text("a").find("Hello world") != std::string::npos; }, 30s))
      << "typed: " << field.text("a") << "\n" << program.log();

  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(pid, 20s), 0) << program.log();
}

}  // namespace
