// The real program with IBus, its X11 key grab and a window manager, held to
// talk past the keyboard's repeat delay and let go in the orders people let
// go of keys: the field gets the words and nothing else, keeps the focus
// while the keys are down, and the window manager never sees its Alt+Space.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <thread>

#include "ime/process.h"
#include "ime/testing/desktop.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

using testing_support::keyboard_repeat;
using testing_support::proc_field;
using testing_support::proc_number;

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

// /proc/PID/NAME read as words ended by a zero byte (cmdline, environ).
std::vector<std::string> proc_words(pid_t pid, const char* name) {
  std::string text = testing_support::read_file(fs::path("/proc") / std::to_string(pid) / name);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// What a program that is late was doing, beside its log: how it ended, with
// its standard error, or whether a grab of the keyboard is refused, each
// thread of it and of its children with its state and the kernel's wait,
// and gdb's stacks where gdb is installed. A start seen stopped once under
// load must say where.
std::string stall_report(const QuorvaneProgram& program, pid_t pid) {
  std::string text = program.log();
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
    text += info.si_code == CLD_EXITED ? "\nthe program ended with exit code " : "\nthe program was ended by signal ";
    return text + std::to_string(info.si_status) + "; its standard error:\n" + program.errors(pid);
  }
  text += "\nthe program (pid " + std::to_string(pid) + ") still runs; a grab of the keyboard is refused: ";
  text += keyboard_taken() ? "yes" : "no";
  text += "; its processes and threads:\n";
  for (pid_t member : testing_support::process_tree(pid)) {
    const std::string process = std::to_string(member);
    text += process + " " + proc_field("Name", process).value_or("?") + "\n";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / process / "task", error)) {
      const std::string thread = process + "/task/" + task.path().filename().string();
      text += "  " + task.path().filename().string() + " " + proc_field("Name", thread).value_or("?") + " " +
              proc_field("State", thread).value_or("?") + " waits in " +
              testing_support::read_file(task.path() / "wchan") + "\n" +
              testing_support::read_file(task.path() / "stack");
    }
  }
  if (fs::exists("/usr/bin/gdb")) {
    text += ime::testing::run_program({"timeout", "120", "/usr/bin/gdb", "-p", std::to_string(pid), "-batch", "-ex",
                                       "thread apply all bt"})
                .value_or("gdb gave no stacks");
  }
  return text;
}

bool ended(pid_t pid) {
  return !fs::exists(fs::path("/proc") / std::to_string(pid)) || proc_field("State", std::to_string(pid)) == "Z";
}

// The program in hold mode with the real shortcut, a field window to type
// into, and openbox.
struct HoldDesktop {
  // `silence`: seconds after the words, which keep the dictation listening
  // while the keys are down.
  HoldDesktop(std::vector<std::string> fields, double silence = 4.0) : field(std::move(fields)) {
    EXPECT_TRUE(wm.ready());
    EXPECT_TRUE(field.ready());
    testing_support::write_settings(dir, R"({"onboarding_done": true, "mode": "hold"})");
    words = testing_support::write_words(dir, {"hello", "world"}, silence);
  }
  // A name without a value takes it out of the environment: the shortcut is wanted here.
  pid_t start() {
    const std::size_t from = program.log().size();
    pid_t pid = program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_NO_SHORTCUT"});
    const bool up = program.wait_for_log("global shortcut registered: Ctrl+Alt+Space", 60s, from);
    EXPECT_TRUE(up) << stall_report(program, pid);
    if (!up) return pid;
    EXPECT_TRUE(program.wait_typing_ready(from)) << stall_report(program, pid);
    EXPECT_TRUE(program.wait_for_log("loaded in", 60s, from)) << stall_report(program, pid);
    return pid;
  }
  // start() with the focus in the field window `name`.
  pid_t start_in(const std::string& name) {
    EXPECT_TRUE(field.focus_window(name));
    return start();
  }
  // The shortcut's keys down until the hold has slowed the repeat from
  // `repeat`; the watcher then beside the program `pid`, when one is found.
  std::optional<pid_t> hold_keys(pid_t pid, const std::string& repeat) {
    std::optional<pid_t> found;
    if (!testing_support::run_program({"xdotool", "keydown", "ctrl+alt+space"}) ||
        !testing_support::eventually([&] { return keyboard_repeat() != repeat; })) {
      ADD_FAILURE() << "the hold left the repeat as it was: " << repeat << "\n" << program.log();
      return found;
    }
    testing_support::eventually([&] { return (found = watcher(pid)).has_value(); });
    return found;
  }
  // The repeat watcher beside the program `pid`: a process of the launcher
  // with this program's folders, other than the program itself.
  std::optional<pid_t> watcher(pid_t pid) const {
    const std::string launcher = fs::canonical(testing_support::binary_dir() / "quorvane").string();
    const std::string folders = program.environment().front();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == pid) continue;
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error).string() != launcher) continue;
      if (std::ranges::count(proc_words(std::stoi(name), "environ"), folders) > 0) return std::stoi(name);
    }
    return std::nullopt;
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
  const std::string repeat = keyboard_repeat();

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
    EXPECT_EQ(keyboard_repeat(), repeat) << "the keyboard's auto-repeat was not put back";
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
  pid_t pid = d.start_in("a");
  const std::string repeat = keyboard_repeat();

  ASSERT_TRUE(testing_support::run_program({"xdotool", "keydown", "ctrl+alt+space"}));
  ASSERT_TRUE(d.program.wait_for_log("dictation started")) << d.program.log();
  ASSERT_TRUE(testing_support::eventually([&] { return keyboard_repeat() != repeat; }))
      << "the hold left the auto-repeat as it was: " << repeat;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return keyboard_repeat() == repeat; }))
      << "after the kill: " << keyboard_repeat() << ", before the hold: " << repeat;
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "space", "keyup", "ctrl+alt"}));
}

// The watcher is the launcher run again, not a copy of the program: it keeps
// none of the program's memory, neither what the program frees after the
// first hold (here the 15 minutes of audio of a dictation that runs through it),
// and it is no child of the program, which an update restart would leave
// unreaped. It ends with the program.
TEST(HoldDesktopTest, TheRepeatWatcherKeepsNothingOfTheProgram) {
  HoldDesktop d({"a:0"}, 900.0);
  pid_t pid = d.start_in("a");
  const std::string repeat = keyboard_repeat();
  ASSERT_EQ(d.program.run({"start"}), 0);
  ASSERT_TRUE(d.program.wait_for_log("speech session started")) << d.program.log();  // the audio is read
  const long program_with_audio = proc_number("VmRSS", std::to_string(pid)).value_or(0);

  // The first hold, while that dictation runs: it starts nothing, but slows the repeat.
  std::optional<pid_t> watcher = d.hold_keys(pid, repeat);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "ctrl+alt+space"}));
  ASSERT_TRUE(testing_support::eventually([&] { return keyboard_repeat() == repeat; })) << keyboard_repeat();
  const long at_first_hold = proc_number("Private_Dirty", std::to_string(*watcher), "smaps_rollup").value_or(0);

  const std::size_t log_before = d.program.log().size();
  ASSERT_EQ(d.program.run({"stop"}), 0);
  ASSERT_TRUE(d.program.wait_for_log("dictation finished:", 60s, log_before)) << d.program.log();
  const long program_kb = proc_number("Private_Dirty", std::to_string(pid), "smaps_rollup").value_or(0);
  const long watcher_kb = proc_number("Private_Dirty", std::to_string(*watcher), "smaps_rollup").value_or(0);
  std::cout << "program: rss " << program_with_audio << " kB with the audio, "
            << proc_number("VmRSS", std::to_string(pid)).value_or(0) << " kB after, private dirty " << program_kb
            << " kB; watcher: private dirty " << at_first_hold << " kB at the first hold, " << watcher_kb
            << " kB after, rss " << proc_number("VmRSS", std::to_string(*watcher)).value_or(0) << " kB\n";
  EXPECT_LT(watcher_kb, 4096);
  EXPECT_EQ(proc_words(*watcher, "cmdline"), (std::vector<std::string>{"quorvane", "--repeat-watch"}));
  EXPECT_NE(proc_field("PPid", std::to_string(*watcher)).value_or("0"), std::to_string(pid));

  EXPECT_EQ(d.program.run({"quit"}), 0);
  EXPECT_EQ(d.program.wait(pid, 20s), 0) << d.program.log();
  EXPECT_TRUE(testing_support::eventually([&] { return ended(*watcher); }));
}

// A service manager or the OOM killer can end the program and its watcher
// together while the rate is slowed: the next start puts the user's back,
// and its holds never take the slowed one for it.
TEST(HoldDesktopTest, AProgramKilledWithItsWatcherLeavesTheNextStartTheUsersRate) {
  HoldDesktop d({"a:0"});
  pid_t pid = d.start_in("a");
  const std::string repeat = keyboard_repeat();

  std::optional<pid_t> watcher = d.hold_keys(pid, repeat);
  ASSERT_TRUE(watcher);
  // Stopped first, so that it cannot see its watcher go.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_EQ(::kill(*watcher, SIGKILL), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(d.program.wait(pid, 20s), 128 + SIGKILL);
  // Space first: with no program to keep the keyboard, a repeat of it once
  // Ctrl is up is the window manager's Alt+Space, whose menu then holds the
  // keyboard against the next start's grab.
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "space", "keyup", "ctrl+alt"}));
  ASSERT_TRUE(testing_support::eventually([&] { return ended(*watcher); }));
  const std::string left = keyboard_repeat();
  EXPECT_NE(left, repeat) << "nothing was left slowed";

  const std::size_t log_before = d.program.log().size();
  pid = d.start();
  EXPECT_TRUE(testing_support::eventually([&] { return keyboard_repeat() == repeat; }))
      << "left by the kill: " << left << "\n" << d.program.log();
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keydown", "ctrl+alt+space"}));
  ASSERT_TRUE(d.program.wait_for_log("dictation started", 60s, log_before)) << stall_report(d.program, pid);
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "ctrl+alt+space"}));
  ASSERT_TRUE(d.program.wait_for_log("dictation finished:", 60s, log_before)) << d.program.log();
  EXPECT_EQ(keyboard_repeat(), repeat) << "left by the kill: " << left;
  EXPECT_EQ(d.program.run({"quit"}), 0);
  EXPECT_EQ(d.program.wait(pid, 20s), 0) << d.program.log();
}

// A watcher asked to end puts the rate back; the program sees it go and
// slows the repeat again for the rest of the hold, and the next watcher,
// started at once, does its work when the program is killed.
TEST(HoldDesktopTest, AWatcherThatEndsIsReplaced) {
  HoldDesktop d({"a:0"});
  pid_t pid = d.start_in("a");
  const std::string repeat = keyboard_repeat();

  std::optional<pid_t> first = d.hold_keys(pid, repeat);
  ASSERT_TRUE(first);
  // Stopped meanwhile, so that what the watcher put back is read before the
  // program slows the repeat again.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_EQ(::kill(*first, SIGTERM), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return ended(*first); }));
  EXPECT_EQ(keyboard_repeat(), repeat) << d.program.log();
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // At the user's rate the key would repeat on, and a repeat once Ctrl is
  // up would be the window manager's Alt+Space.
  EXPECT_TRUE(testing_support::eventually([&] { return keyboard_repeat() != repeat; }))
      << "the rest of the hold repeats at the user's rate\n" << d.program.log();
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "space", "keyup", "ctrl+alt"}));
  ASSERT_TRUE(d.program.wait_for_log("dictation finished:")) << d.program.log();
  EXPECT_EQ(keyboard_repeat(), repeat);

  // The next one started during that hold, and serves the next.
  std::optional<pid_t> second = d.watcher(pid);
  ASSERT_TRUE(second && *second != *first) << d.program.log();
  ASSERT_EQ(d.hold_keys(pid, repeat), second);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing_support::eventually([&] { return keyboard_repeat() == repeat; })) << keyboard_repeat();
  ASSERT_TRUE(testing_support::run_program({"xdotool", "keyup", "space", "keyup", "ctrl+alt"}));
}

}  // namespace
