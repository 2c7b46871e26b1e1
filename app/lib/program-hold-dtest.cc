// The real program with IBus, its X11 key grab and a window manager, held to
// talk past the keyboard's repeat delay and let go in the orders people let
// go of keys: the field gets the words and nothing else, keeps the focus
// while the keys are down, and the window manager never sees its Alt+Space.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "ime/process.h"
#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

// The keyboard's auto-repeat as `xset q` reports it: delay and rate.
std::string repeat_setting() {
  auto report = ime::testing::run_program({"xset", "q"});
  if (!report) return "no answer from xset";
  auto at = report->find("auto repeat delay:");
  return at == std::string::npos ? "no auto-repeat in: " + *report : report->substr(at, report->find('\n', at) - at);
}

// Whether another client holds the keyboard (the window manager's menu does,
// once its Alt+Space fired): a grab of our own is refused then.
bool keyboard_taken() {
  auto status = ime::testing::run_program(
      {"/usr/bin/python3", "-c",
       "import ctypes as c\n"
       "x = c.CDLL('libX11.so.6')\n"
       "x.XOpenDisplay.restype = c.c_void_p\n"
       "x.XDefaultRootWindow.restype = c.c_ulong\n"
       "x.XDefaultRootWindow.argtypes = [c.c_void_p]\n"
       "x.XGrabKeyboard.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_int, c.c_int, c.c_ulong]\n"
       "x.XUngrabKeyboard.argtypes = [c.c_void_p, c.c_ulong]\n"
       "x.XSync.argtypes = [c.c_void_p, c.c_int]\n"
       "d = x.XOpenDisplay(None)\n"
       "print(x.XGrabKeyboard(d, x.XDefaultRootWindow(d), 0, 1, 1, 0))\n"
       "x.XUngrabKeyboard(d, 0)\n"
       "x.XSync(d, 0)\n"});
  return status != "0";
}

// openbox, which binds Alt+Space to its window menu, ready once it has
// announced itself on the root window.
class WindowManager {
 public:
  WindowManager() {
    testing_support::require_program("openbox");
    testing_support::require_program("xprop");
    ime::process::Command command;
    command.argv = {"openbox", "--sm-disable"};
    auto child = ime::process::Child::spawn(command);
    if (!child.ok()) testing_support::skip("openbox does not start: " + child.error());
    child_ = std::move(child.value());
    ready_ = testing_support::eventually([] {
      auto check = ime::testing::run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      return check && check->find("window id") != std::string::npos;
    });
  }
  bool ready() const { return ready_; }

 private:
  ime::process::Child child_;
  bool ready_ = false;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The program in hold mode with the real shortcut, a field window to type
// into, and openbox.
struct HoldDesktop {
  HoldDesktop(std::vector<std::string> fields) : field(std::move(fields)) {
    EXPECT_TRUE(wm.ready());
    EXPECT_TRUE(field.ready());
    testing_support::write_settings(dir, R"({"onboarding_done": true, "mode": "hold"})");
    // Silence after the words keeps the dictation listening while the keys are down.
    words = testing_support::write_words(dir, {"hello", "world"}, 4.0);
  }
  // A name without a value takes it out of the environment: the shortcut is wanted here.
  pid_t start() {
    pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_NO_SHORTCUT"});
    EXPECT_TRUE(program.wait_for_log("global shortcut registered: Ctrl+Alt+Space")) << program.log();
    EXPECT_TRUE(program.wait_typing_ready()) << program.log();
    EXPECT_TRUE(program.wait_for_log("loaded in")) << program.log();
    return pid;
  }

  ime::testing::Desktop desktop;
  WindowManager wm;
  ime::testing::TestApp field;
  TempDir dir;
  fs::path words;
  QuorvaneProgram program{dir};
};

struct ReleaseOrder {
  std::string name;
  std::vector<std::string> keyups;  // xdotool words after the hold
};

TEST(HoldDesktopTest, KeysLetGoInAnyOrderTypeTheWordsAndNothingElse) {
  const std::vector<ReleaseOrder> orders = {
      {"all at once", {"keyup", "ctrl+alt+space"}},
      {"space first", {"keyup", "space", "sleep", "0.1", "keyup", "ctrl", "keyup", "alt"}},
      {"ctrl, alt 300 ms later, space 500 ms later",
       {"keyup", "ctrl", "sleep", "0.3", "keyup", "alt", "sleep", "0.5", "keyup", "space"}},
      {"ctrl and alt together, space 200 ms later", {"keyup", "ctrl+alt", "sleep", "0.2", "keyup", "space"}},
      {"ctrl, alt, space 30 ms apart", {"keyup", "ctrl", "sleep", "0.03", "keyup", "alt", "sleep", "0.03", "keyup", "space"}},
  };
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < orders.size(); ++i) fields.push_back("f" + std::to_string(i) + ":0");
  HoldDesktop d(fields);
  ASSERT_TRUE(d.field.ready());
  ASSERT_TRUE(d.field.focus_window("f0"));
  pid_t pid = d.start();
  const std::string repeat = repeat_setting();

  for (std::size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i].name);
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(testing_support::run_program({"xdotool", "windowfocus", "--sync", d.field.xid()}));
    ASSERT_TRUE(d.field.focus(name));
    const std::size_t finished_before = count(d.program.log(), "dictation finished:");
    const int focus_before = d.field.focus_ins(name);
    const std::size_t log_before = d.program.log().size();

    const auto held_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing_support::run_program({"xdotool", "keydown", "ctrl+alt+space"}));
    EXPECT_TRUE(testing_support::eventually([&] { return !d.field.preedit_history(name).empty(); }, 30s))
        << "nothing was shown while the keys were down\n" << d.program.log();
    // Held well past the keyboard's repeat delay (660 ms), until the words are heard.
    std::this_thread::sleep_until(held_at + 1500ms);
    ASSERT_TRUE(d.program.wait_until_heard("world", log_before)) << d.program.log();
    std::vector<std::string> release = {"xdotool"};
    release.insert(release.end(), orders[i].keyups.begin(), orders[i].keyups.end());
    const std::string during_hold = d.program.log().substr(log_before);
    ASSERT_TRUE(testing_support::run_program(release));
    EXPECT_EQ(during_hold.find("preedit withdrawn"), std::string::npos) << during_hold;

    ASSERT_TRUE(testing_support::eventually(
        [&] { return count(d.program.log(), "dictation finished:") > finished_before; }, 30s))
        << d.program.log();
    EXPECT_TRUE(testing_support::eventually([&] { return d.field.text(name).find("world") != std::string::npos; }))
        << d.program.log();
    EXPECT_EQ(d.field.text(name), "Hello world");
    EXPECT_LE(d.field.focus_ins(name) - focus_before, 1) << "focus changes seen by the field while held";
    EXPECT_GE(d.field.longest_preedit(name), 200ms) << "the tentative words were wiped";
    EXPECT_EQ(repeat_setting(), repeat) << "the keyboard's auto-repeat was not put back";
    if (keyboard_taken()) {
      ADD_FAILURE() << "the window manager's Alt+Space fired";
      ASSERT_TRUE(testing_support::run_program({"xdotool", "key", "Escape"}));  // closes its menu
      ASSERT_TRUE(testing_support::eventually([] { return !keyboard_taken(); }));
    }
  }

  EXPECT_EQ(d.program.run({"quit"}), 0);
  EXPECT_EQ(d.program.wait(pid, 20s), 0) << d.program.log();
}

// A killed program puts nothing back itself: the auto-repeat, changed for
// the hold, must come back all the same, while the keys are still down.
TEST(HoldDesktopTest, AKillMidHoldPutsTheAutoRepeatBack) {
  HoldDesktop d({"a:0"});
  ASSERT_TRUE(d.field.ready());
  ASSERT_TRUE(d.field.focus_window("a"));
  pid_t pid = d.start();
  const std::string repeat = repeat_setting();

  ASSERT_TRUE(testing_support::run_program({"xdotool", "keydown", "ctrl+alt+space"}));
  ASSERT_TRUE(d.program.wait_for_log("dictation started")) << d.program.log();
  ASSERT_TRUE(testing_support::eventually([&] { return repeat_setting() != repeat; }))
      << "the hold left the auto-repeat as it was: " << repeat;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return repeat_setting() == repeat; }))
      << "after the kill: " << repeat_setting() << ", before the hold: " << repeat;
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "space", "keyup", "ctrl+alt"}));
}

}  // namespace
