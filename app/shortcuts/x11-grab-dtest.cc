// The X11 key grab under Xvfb, keys typed by xdotool: presses and releases,
// lock keys, auto-repeat, a second grabber, and the dictation it drives.
#include "app/shortcuts/x11-grab.h"

#include <gtest/gtest.h>

#include "app/shortcuts/main-loop.h"
#include "app/shortcuts/registration.h"
#include "app/shortcuts/test-app.h"
#include "tests/support/desktop-session.h"
#include "tests/support/test-support.h"

namespace {

using controller::fakes::eventually;
using controller::fakes::stays;
using shortcuts::KeyState;
using namespace std::chrono_literals;

void xdotool(std::vector<std::string> words) {
  words.insert(words.begin(), "xdotool");
  ASSERT_TRUE(testing_support::run_program(words));
}

class X11GrabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::require_program("xdotool");
    testing_support::shared_desktop();
  }

  X11GrabTest() {
    keys = shortcuts::x11_facility([this](const shortcuts::Hotkey& hotkey, KeyState state) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(hotkey.key + (state == KeyState::Pressed ? " down" : " up"));
      }
      if (drive) shortcuts::on_global_shortcut(t.app, hotkey, state);
    });
    t.state->shortcut_facility = keys;
  }
  ~X11GrabTest() override {
    (void)keys->unregister_all();
    t.state->shortcut_facility.reset();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return seen;
  }
  bool saw(std::size_t count) {
    return eventually([&] { return events().size() >= count; }, 3s);
  }
  void set(auto change) {
    std::lock_guard lock(t.state->settings_mutex);
    change(t.state->settings);
  }

  shortcuts::testing::MainLoop loop;
  shortcuts::testing::TestApp t;
  std::mutex mutex;
  std::vector<std::string> seen;
  bool drive = false;
  std::shared_ptr<shortcuts::Facility> keys;
};

TEST_F(X11GrabTest, PressAndReleaseReachTheHandlerWithAnyLockOn) {
  ASSERT_TRUE(keys->register_hotkey("Ctrl+Alt+Space").ok());
  EXPECT_TRUE(keys->is_registered("ctrl+alt+space"));
  std::vector<std::string> expected;
  for (const char* lock : {"", "Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    if (*lock) xdotool({"key", lock});
    xdotool({"keydown", "ctrl+alt+space"});
    xdotool({"keyup", "ctrl+alt+space"});
    if (*lock) xdotool({"key", lock});
    expected.insert(expected.end(), {"space down", "space up"});
    ASSERT_TRUE(saw(expected.size()));
    EXPECT_EQ(events(), expected);
  }
  // Other combinations are not ours.
  xdotool({"key", "ctrl+space"});
  EXPECT_TRUE(stays([&] { return events().size() == expected.size(); }, 200ms));
}

TEST_F(X11GrabTest, AHeldKeyIsOnePressAndOneRelease) {
  ASSERT_TRUE(keys->register_hotkey("Ctrl+Alt+Space").ok());
  xdotool({"keydown", "ctrl+alt+space"});
  std::this_thread::sleep_for(1200ms);
  xdotool({"keyup", "ctrl+alt+space"});
  ASSERT_TRUE(saw(2));
  EXPECT_TRUE(stays([&] { return events().size() == 2; }, 200ms));
  EXPECT_EQ(events(), (std::vector<std::string>{"space down", "space up"}));
}

TEST_F(X11GrabTest, AShortcutAnotherProgramHoldsIsTheStatusError) {
  auto other = shortcuts::x11_facility([](const shortcuts::Hotkey&, KeyState) {});
  ASSERT_TRUE(other->register_hotkey("Ctrl+Alt+Space").ok());
  shortcuts::register_shortcuts(t.app);
  std::lock_guard lock(t.state->shortcut_mutex);
  EXPECT_EQ(t.state->shortcut.backend, lib::Backend::X11);
  EXPECT_FALSE(t.state->shortcut.registered);
  EXPECT_EQ(t.state->shortcut.error, "Ctrl+Alt+Space is taken by another program (BadAccess)");
  EXPECT_FALSE(keys->is_registered("Ctrl+Alt+Space"));
}

TEST_F(X11GrabTest, UnknownKeysAreRefused) {
  EXPECT_EQ(keys->register_hotkey("Ctrl+Nokey").error(), "unknown key \"Nokey\"");
  EXPECT_EQ(keys->register_hotkey("Ctrl+Alt").error(), "\"Ctrl+Alt\" names no key");
  EXPECT_EQ(keys->unregister("Ctrl+A").error(), "Ctrl+A is not registered");
}

TEST_F(X11GrabTest, ToggleStartsAndStopsTheDictation) {
  drive = true;
  shortcuts::register_shortcuts(t.app);
  xdotool({"key", "ctrl+alt+space"});
  ASSERT_TRUE(eventually([&] { return t.active(); }));
  xdotool({"key", "ctrl+alt+space"});
  ASSERT_TRUE(eventually([&] { return !t.active(); }));
  std::lock_guard lock(t.state->stop_mutex);
  EXPECT_EQ(t.state->stop_marker, lib::StopMarker::Shortcut);
}

TEST_F(X11GrabTest, HoldTalksWhileTheKeyIsDown) {
  drive = true;
  set([](settings::Settings& s) { s.mode = settings::ShortcutMode::Hold; });
  shortcuts::register_shortcuts(t.app);
  xdotool({"keydown", "ctrl+alt+space"});
  ASSERT_TRUE(eventually([&] { return t.active(); }));
  // Auto-repeat neither restarts nor stops it.
  EXPECT_TRUE(stays([&] { return t.active(); }, 800ms));
  xdotool({"keyup", "ctrl+alt+space"});
  ASSERT_TRUE(eventually([&] { return !t.active(); }));
  EXPECT_EQ(t.engine->runs(), 1u);
}

TEST_F(X11GrabTest, EscapeIsGrabbedWithTheDictationAndStopsIt) {
  drive = true;
  shortcuts::register_shortcuts(t.app);
  xdotool({"key", "ctrl+alt+space"});
  ASSERT_TRUE(eventually([&] { return t.active(); }));
  shortcuts::set_escape_shortcut(t.app);
  EXPECT_TRUE(keys->is_registered("Escape"));
  xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !t.active(); }));
  {
    std::lock_guard lock(t.state->stop_mutex);
    EXPECT_EQ(t.state->stop_marker, lib::StopMarker::Escape);
  }
  shortcuts::set_escape_shortcut(t.app);
  EXPECT_FALSE(keys->is_registered("Escape"));
}

TEST_F(X11GrabTest, PausedShortcutsReachNothingUntilRegisteredAgain) {
  shortcuts::register_shortcuts(t.app);
  shortcuts::pause_shortcuts(t.app);
  xdotool({"key", "ctrl+alt+space"});
  EXPECT_TRUE(stays([&] { return events().empty(); }, 300ms));
  // The recorder is done: the front end registers again.
  shortcuts::register_shortcuts(t.app);
  xdotool({"key", "ctrl+alt+space"});
  EXPECT_TRUE(saw(2)) << ::testing::PrintToString(events());
}

}  // namespace
