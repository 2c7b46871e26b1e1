// The real program's tray on a private desktop: without a tray host it runs
// on; with a stand-in StatusNotifierWatcher its menu is read and clicked the
// way a panel does it, and the clicks drive the program.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/status-notifier-watcher.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::StandInWatcher;
using testing_support::TempDir;
using testing_support::write_settings;

// Polls the menu until the entry with this label prefix shows up.
std::optional<testing_support::MenuEntry> wait_for_entry(StandInWatcher& watcher, const std::string& prefix,
                                                         std::chrono::milliseconds timeout = 20s) {
  std::optional<testing_support::MenuEntry> entry;
  // The predicate stores each reading in `entry`, so the last one is what the caller gets. A
  // timeout is not reported here: it leaves `entry` empty, and the caller has to check for that.
  testing_support::eventually([&] { return (entry = watcher.entry(prefix)).has_value(); }, timeout);
  return entry;
}

TEST(ProgramTrayDesktopTest, WithoutATrayHostTheProgramRunsOn) {
  testing_support::shared_desktop();
  TempDir dir;
  write_settings(dir, R"({"onboarding_done": true})");
  QuorvaneProgram program(dir);
  pid_t first = program.start({});
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  // The log is searched once, without waiting, so this relies on the warning being written before
  // the ready line awaited above.
  EXPECT_NE(program.log().find(" WARN  quorvane_lib: tray unavailable: no org.kde.StatusNotifierWatcher on the "
                               "session bus"),
            std::string::npos)
      << program.log();
  EXPECT_EQ(program.run({"open"}), 0);
  // The second launch's exit status does not show what the running program did with the command;
  // its own log line does. Waiting for it also keeps the quit from overtaking the open.
  ASSERT_TRUE(program.wait_for_log("action: Open")) << program.log();
  EXPECT_EQ(program.run({"quit"}), 0);
  EXPECT_EQ(program.wait(first, 15s), 0) << program.log();
}

TEST(ProgramTrayDesktopTest, TheMenuFollowsAndDrivesADictation) {
  testing_support::shared_desktop();
  TempDir dir;
  write_settings(dir, R"({"onboarding_done": true})");
  // Long enough for the clock to move.
  testing_support::write_wav(dir / "quiet.wav", testing_support::silence(30.0));
  // The watcher has to exist before the program starts: with none on the session bus the program
  // logs "tray unavailable", which is checked for below.
  StandInWatcher watcher;
  QuorvaneProgram program(dir);
  pid_t first = program.start({}, {"QUORVANE_TEST_AUDIO=" + (dir / "quiet.wav").string()});
  ASSERT_TRUE(watcher.wait_for_item()) << program.log();
  ASSERT_TRUE(program.wait_for_log(" INFO  quorvane_lib: ready")) << program.log();
  ASSERT_TRUE(program.wait_for_log("speech model parakeet-tdt-0.6b-v2-int8 loaded")) << program.log();
  EXPECT_EQ(program.log().find("tray unavailable"), std::string::npos) << program.log();

  std::vector<std::string> labels;
  // Separators take a place in the list too, so the indexes below count them. The size is asserted
  // first because a shorter menu would make those indexes run past the end.
  for (const auto& entry : watcher.menu()) labels.push_back(entry.separator ? "----" : entry.label);
  ASSERT_EQ(labels.size(), 12u);
  EXPECT_EQ(labels[2], "Quorvane: Ready");
  EXPECT_EQ(labels[4], "Start dictation  (Ctrl+Alt+Space)") << "the setting, with no shortcut registered";
  // `rfind` with position 0 can match only at the start, so a result of 0 means the label begins
  // with "Model: ".
  EXPECT_EQ(labels[5].rfind("Model: ", 0), 0u);
  EXPECT_NE(labels[5], "Model: parakeet-tdt-0.6b-v2-int8") << "the catalogue's name, not the id";

  // Disabled items do nothing.
  for (const char* label : {"Quorvane: Ready", "Quorvane 0.1.9"}) {
    auto entry = watcher.entry(label);
    ASSERT_TRUE(entry) << label;
    EXPECT_FALSE(entry->enabled);
    watcher.click(entry->id);
  }

  auto toggle = watcher.entry("Start dictation");
  ASSERT_TRUE(toggle);
  watcher.click(toggle->id);
  ASSERT_TRUE(program.wait_for_log("dictation started (session 1")) << program.log();
  EXPECT_EQ(program.log().find("action: Toggle"), program.log().rfind("action: ")) << "the disabled clicks acted";

  // The menu is polled because its labels may change a little after the log line. The same entry
  // is looked up by its new label, and its id is taken afresh for the click below.
  auto stop = wait_for_entry(watcher, "Stop dictation  (Ctrl+Alt+Space)");
  ASSERT_TRUE(stop) << program.log();
  // The prefix ends in the tens digit of the seconds, so it matches 0:00 to 0:09 and the test need
  // not catch one exact second.
  auto clock = wait_for_entry(watcher, "Quorvane: Listening, 0:0");
  ASSERT_TRUE(clock) << program.log();
  // The ticker moves the clock once a second.
  std::string moved = clock->label;
  testing_support::eventually(
      [&] {
        // A poll that finds no such entry leaves `moved` as it was, so a missing label does not
        // count as a moving clock.
        if (auto now = watcher.entry("Quorvane: Listening, ")) moved = now->label;
        return moved != clock->label;
      },
      5s);
  EXPECT_NE(moved, clock->label) << "the clock stood still";
  // The new time must still be below ten seconds: 0:02 turning into 0:03 passes, a jump to 0:10
  // does not.
  EXPECT_EQ(moved.rfind("Quorvane: Listening, 0:0", 0), 0u) << moved;

  watcher.click(stop->id);
  EXPECT_TRUE(wait_for_entry(watcher, "Quorvane: Ready")) << program.log();
  EXPECT_TRUE(wait_for_entry(watcher, "Start dictation  (Ctrl+Alt+Space)"));

  auto copy = watcher.entry("Copy last dictation");
  ASSERT_TRUE(copy);
  // The dictation was silence, so only the arrival of the action is checked, not any copied text.
  watcher.click(copy->id);
  EXPECT_TRUE(program.wait_for_log("action: CopyLast")) << program.log();

  auto quit = watcher.entry("Quit Quorvane");
  ASSERT_TRUE(quit);
  try {
    watcher.click(quit->id);
  } catch (const std::exception&) {
    // The program may be gone before it answers.
  }
  // The exit status tells an orderly end from a crash, which the swallowed exception above could
  // not. Once the process has ended its log is complete, so the last check needs no waiting.
  EXPECT_EQ(program.wait(first, 20s), 0) << program.log();
  EXPECT_NE(program.log().find("action: Quit"), std::string::npos);
}

}  // namespace
