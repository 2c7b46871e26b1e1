// The X11 key grab under Xvfb, keys typed by xdotool: presses and releases,
// lock keys, auto-repeat, a second grabber, and the dictation it drives.
#include "app/shortcuts/x11-grab.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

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

std::filesystem::path launcher() { return testing_support::binary_dir() / "quorvane"; }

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
    keys = shortcuts::x11_facility(
        [this](const shortcuts::Hotkey& hotkey, KeyState state) {
          {
            std::lock_guard lock(mutex);
            seen.push_back(hotkey.key + (state == KeyState::Pressed ? " down" : " up"));
          }
          if (drive) shortcuts::on_global_shortcut(t.app, hotkey, state);
        },
        [this](const shortcuts::Hotkey& hotkey) { return shortcuts::held_to_talk(t.app, hotkey); }, launcher());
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
  auto other = shortcuts::x11_facility([](const shortcuts::Hotkey&, KeyState) {},
                                       [](const shortcuts::Hotkey&) { return false; }, launcher());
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

// Every key the settings window's recorder writes, as it writes it: letters in
// upper case, the character itself for punctuation, named keys.
std::vector<std::string> recorded_keys() {
  std::vector<std::string> keys = {"Space",  "Escape", "Enter", "Tab",    "Backspace", "Insert",    "Delete",
                                   "Home",   "End",    "Pause", "PageUp", "PageDown",  "ScrollLock"};
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
  // Everything a US keyboard types beside them, shifted or not; "+" cannot
  // be a key of an accelerator text, and the recorder refuses it.
  for (char c : std::string_view("`-=[]\\;',./~!@#$%^&*()_{}|:\"<>?")) keys.emplace_back(1, c);
  for (int n = 1; n <= 12; ++n) keys.push_back("F" + std::to_string(n));
  // Keys of other keyboards, given to spare key codes below.
  keys.insert(keys.end(), {"Ä", "ß", "F13"});
  return keys;
}

TEST_F(X11GrabTest, EveryKeyTheRecorderWritesRegisters) {
  // German keys and an F13 key, as other keyboards have them; put back at the end.
  testing_support::require_program("xmodmap");
  ASSERT_TRUE(testing_support::run_program({"xmodmap", "-e", "keycode 93 = adiaeresis Adiaeresis", "-e",
                                            "keycode 103 = ssharp", "-e", "keycode 97 = F13"}));
  struct Restore {
    ~Restore() {
      (void)testing_support::run_program({"xmodmap", "-e", "keycode 93 =", "-e", "keycode 103 =", "-e", "keycode 97 ="});
    }
  } restore;
  for (const std::string& key : recorded_keys()) {
    for (const char* modifiers : {"Ctrl+Alt+", "Ctrl+Shift+"}) {
      std::string text = modifiers + key;
      auto grabbed = keys->register_hotkey(text);
      EXPECT_TRUE(grabbed.ok()) << text << ": " << grabbed.error();
    }
  }
  // Typed, they reach the handler ("[" and "{" share a key: one at a time).
  ASSERT_TRUE(keys->unregister_all().ok());
  for (const char* text : {"Ctrl+Alt+[", "Ctrl+Shift+!", "Ctrl+Alt+Ä"}) ASSERT_TRUE(keys->register_hotkey(text).ok());
  xdotool({"key", "ctrl+alt+bracketleft", "ctrl+shift+1", "ctrl+alt+adiaeresis"});
  ASSERT_TRUE(saw(6)) << ::testing::PrintToString(events());
  EXPECT_EQ(events(), (std::vector<std::string>{"[ down", "[ up", "! down", "! up", "Ä down", "Ä up"}));
}

TEST_F(X11GrabTest, AfterAChangeOnlyTheNewShortcutStartsADictation) {
  drive = true;
  shortcuts::register_shortcuts(t.app);
  // The recorder's end and the new settings register at once, while the main
  // thread is busy: both wait for it to grab their keys.
  std::promise<void> free;
  shell::post_main([busy = free.get_future().share()] { busy.wait(); });
  std::thread resume([&] { shortcuts::register_shortcuts(t.app); });
  std::this_thread::sleep_for(200ms);  // it has read the settings
  set([](settings::Settings& s) { s.shortcut = "Ctrl+Shift+D"; });
  std::thread change([&] { shortcuts::register_shortcuts(t.app); });
  std::this_thread::sleep_for(200ms);
  free.set_value();
  resume.join();
  change.join();
  EXPECT_FALSE(keys->is_registered("Ctrl+Alt+Space"));
  EXPECT_TRUE(keys->is_registered("Ctrl+Shift+D"));
  {
    std::lock_guard lock(t.state->shortcut_mutex);
    EXPECT_EQ(t.state->shortcut.trigger, "Ctrl+Shift+D");
    EXPECT_TRUE(t.state->shortcut.registered);
  }
  xdotool({"key", "ctrl+alt+space"});
  EXPECT_TRUE(stays([&] { return !t.active(); }, 400ms));
  xdotool({"key", "ctrl+shift+d"});
  EXPECT_TRUE(eventually([&] { return t.active(); }));
}

TEST_F(X11GrabTest, AGrabWhoseWaitGaveUpNeverHappensLater) {
  // The main loop is busy for longer than a grab waits (a tray Quit waits up
  // to 11 s); the wait gives up and its frame is gone before the loop is free.
  std::promise<void> free;
  shell::post_main([busy = free.get_future().share()] { busy.wait(); });
  std::thread caller([&] {
    EXPECT_EQ(keys->register_hotkey("Ctrl+Alt+Space").error(), "the main thread did not answer");
  });
  caller.join();
  free.set_value();
  // The loop has run whatever was queued behind the busy closure.
  ASSERT_TRUE(shell::run_on_main([] {}, 5s));
  EXPECT_FALSE(keys->is_registered("Ctrl+Alt+Space"));
  xdotool({"key", "ctrl+alt+space"});
  EXPECT_TRUE(stays([&] { return events().empty(); }, 300ms));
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

// The repeat is slowed while a shortcut is held to talk, and only then: a
// toggle's press or Escape leaves the user's rate alone.
TEST_F(X11GrabTest, OnlyAShortcutHeldToTalkSlowsTheRepeat) {
  const struct Case {
    settings::ShortcutMode mode;
    const char* shortcut;
    const char* keys;
    bool slowed;
  } cases[] = {
      {settings::ShortcutMode::Hold, "Ctrl+Alt+Space", "ctrl+alt+space", true},
      {settings::ShortcutMode::Toggle, "Ctrl+Alt+Space", "ctrl+alt+space", false},
      {settings::ShortcutMode::Hold, "Escape", "Escape", false},
  };
  const std::string repeat = testing_support::keyboard_repeat();
  for (const Case& c : cases) {
    const bool hold = c.mode == settings::ShortcutMode::Hold;
    SCOPED_TRACE(std::string(c.shortcut) + (hold ? " in hold mode" : " in toggle mode"));
    set([&](settings::Settings& s) { s.mode = c.mode; });
    ASSERT_TRUE(keys->register_hotkey(c.shortcut).ok());
    const std::size_t before = events().size();
    xdotool({"keydown", c.keys});
    // The rate changes before the press reaches the handler.
    ASSERT_TRUE(saw(before + 1));
    if (c.slowed) {
      EXPECT_TRUE(eventually([&] { return testing_support::keyboard_repeat() != repeat; }));
    } else {
      EXPECT_EQ(testing_support::keyboard_repeat(), repeat);
    }
    xdotool({"keyup", c.keys});
    ASSERT_TRUE(saw(before + 2));
    EXPECT_TRUE(eventually([&] { return testing_support::keyboard_repeat() == repeat; }));
    ASSERT_TRUE(keys->unregister_all().ok());
  }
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
