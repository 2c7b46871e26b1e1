// The real program with IBus at its end: SIGTERM, SIGINT and SIGHUP quit the
// way `quorvane quit` does, and text that could not be typed is what
// copy-last and paste-last give, and is in the history by quit at the latest.
// An end without quit (a crash by abort, SIGKILL), a killed input-method
// engine and an ibus-daemon that starts after the program leave the user able
// to type.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ime::testing::eventually;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The history line of the entry with that text, or "".
std::string entry(const std::string& history, const std::string& text) {
  const std::string key = "\"text\":\"" + text + "\"";
  std::size_t at = history.find(key);
  if (at == std::string::npos) return "";
  std::size_t begin = history.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return history.substr(begin, history.find('\n', at) - begin);
}

// The input-method engine the program started, or 0.
pid_t engine_of(pid_t program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(") ") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(") ") + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != program) continue;
    if (testing_support::read_file(entry.path() / "cmdline").find("quorvane-ibus-engine") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
  }
  return 0;
}

class QuitDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fields.ready());
    ASSERT_TRUE(elsewhere.ready());
    has_xkb = desktop.set_global_engine("xkb:us::eng");
  }

  // A program of its own folders that plays the words of `say` for each
  // dictation, started and ready to type.
  struct Run {
    TempDir dir;
    QuorvaneProgram program{dir};
    pid_t pid = -1;
    int dictations = 0;
    std::string last_word = "world";
  };
  // The words each dictation of `run` hears from now on.
  static void say(Run& run, std::initializer_list<std::string_view> words, double silence_after = 1.0) {
    testing_support::write_words(run.dir, words, silence_after);
    run.last_word = *std::prev(words.end());
  }
  std::unique_ptr<Run> start_program(std::vector<std::string> env = {}) {
    auto run = std::make_unique<Run>();
    fs::path words = testing_support::prepare_dictation(run->dir, {"hello", "world"});
    env.push_back("QUORVANE_TEST_AUDIO=" + words.string());
    env.push_back("QUORVANE_LOG=debug");
    run->pid = run->program.start({}, env);
    EXPECT_TRUE(run->program.wait_for_log(" INFO  quorvane_lib: ready")) << run->program.log();
    EXPECT_TRUE(run->program.wait_typing_ready()) << run->program.log();
    EXPECT_TRUE(run->program.wait_for_log("loaded in")) << run->program.log();
    return run;
  }
  // The user's engine is given back within the 2 s a user waits at most.
  bool users_engine_back() {
    return eventually([&] { return desktop.global_engine() == "xkb:us::eng"; }, 2s);
  }
  // Starts a dictation and lets it hear its words; `stop` ends it as the user would.
  void dictate(Run& run, bool stop = true) {
    const int n = ++run.dictations;
    const std::size_t from = run.program.log().size();
    EXPECT_EQ(run.program.run({"toggle"}), 0);
    ASSERT_TRUE(run.program.wait_for_log("dictation started (session " + std::to_string(n) + ",")) << run.program.log();
    ASSERT_TRUE(run.program.wait_until_heard(run.last_word, from)) << run.program.log();
    if (!stop) return;
    EXPECT_EQ(run.program.run({"stop"}), 0);
    ASSERT_TRUE(eventually([&] { return count(run.program.log(), "dictation finished: ") >= std::size_t(n); }, 30s))
        << run.program.log();
  }
  // A dictation whose words find no text field: they are held for the pill.
  void dictate_held(Run& run) {
    ASSERT_TRUE(fields.focus_elsewhere(elsewhere.xid()));
    dictate(run);
    std::string log = run.program.log();
    std::string last = log.substr(log.rfind("dictation finished: "));
    last = last.substr(0, last.find('\n'));
    ASSERT_NE(last.find("phase NoField"), std::string::npos) << last;
  }

  ime::testing::Desktop desktop;
  ime::testing::TestApp fields{{"a:0", "b:0"}};
  ime::testing::TestApp elsewhere{{}};  // a window without a text field
  bool has_xkb = false;
};

TEST_F(QuitDesktopTest, SignalsQuitInOrder) {
  struct Case {
    int signal;
    const char* name;
    const char* when;
  } cases[] = {
      {SIGTERM, "SIGTERM", "during a dictation"},
      {SIGINT, "SIGINT", "while text is held"},
      {SIGHUP, "SIGHUP", "after a dictation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.when);
    if (has_xkb) {
      ASSERT_TRUE(desktop.set_global_engine("xkb:us::eng"));
    }
    fields.send("clear a");
    ASSERT_TRUE(fields.wait_for_text("a", ""));
    auto run = start_program();
    std::string expected_entry;
    if (k.signal == SIGTERM) {
      ASSERT_TRUE(fields.focus_window("a"));
      dictate(*run, false);
      expected_entry = "\"undelivered\":false";
    } else if (k.signal == SIGINT) {
      dictate_held(*run);
      expected_entry = "\"undelivered\":true";
    } else {
      ASSERT_TRUE(fields.focus_window("a"));
      dictate(*run);
      ASSERT_TRUE(fields.wait_for_text("a", "Hello world", 30s)) << run->program.log();
      expected_entry = "\"undelivered\":false";
    }

    // SIGINT as a Ctrl+C in the terminal sends it: to the whole job, the
    // input-method engine included when it shares the program's group.
    ASSERT_EQ(kill(k.signal == SIGINT ? -run->pid : run->pid, k.signal), 0);
    EXPECT_EQ(run->program.wait(run->pid, 25s), 0) << run->program.log();
    std::string log = run->program.log();
    EXPECT_NE(log.find(std::string(k.name) + " received"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO  quorvane_lib: quit"), std::string::npos) << log;
    std::string line = entry(run->program.history(), "Hello world");
    EXPECT_NE(line.find(expected_entry), std::string::npos) << "history: " << run->program.history();
    if (k.signal == SIGTERM) {
      EXPECT_EQ(fields.text("a"), "Hello world") << "the last words are typed before the end";
    }
    if (has_xkb) {
      EXPECT_EQ(desktop.global_engine(), "xkb:us::eng");
      EXPECT_NE(log.find("IBus engine xkb:us::eng restored: true"), std::string::npos) << log;
    }
  }
}

TEST_F(QuitDesktopTest, HeldTextIsTheLastDictationUntilQuitRecordsIt) {
  testing_support::require_program("xclip");
  auto run = start_program();
  Run& r = *run;
  ASSERT_TRUE(fields.focus_window("a"));
  dictate(r);
  ASSERT_TRUE(fields.wait_for_text("a", "Hello world", 30s)) << r.program.log();

  // Copy-last copies the held text, not the dictation before it.
  say(r, {"one", "two"});
  dictate_held(r);
  EXPECT_EQ(r.program.run({"copy-last"}), 0);
  EXPECT_TRUE(eventually(
      [] { return ime::testing::run_program({"xclip", "-selection", "clipboard", "-o"}) == "One two"; }, 10s))
      << ime::testing::run_program({"xclip", "-selection", "clipboard", "-o"}).value_or("(nothing)");
  ASSERT_TRUE(eventually([&] { return !entry(r.program.history(), "One two").empty(); }, 10s)) << r.program.history();
  EXPECT_NE(entry(r.program.history(), "One two").find("\"undelivered\":true"), std::string::npos);

  // Paste-last types the held text into the field now focused.
  say(r, {"two", "three"});
  dictate_held(r);
  ASSERT_TRUE(fields.focus_window("a"));
  ASSERT_TRUE(fields.focus("b"));
  EXPECT_EQ(r.program.run({"paste-last"}), 0);
  EXPECT_TRUE(fields.wait_for_text("b", "Two three", 10s)) << "typed: " << fields.text("b") << "\n" << r.program.log();
  ASSERT_TRUE(eventually([&] { return !entry(r.program.history(), "Two three").empty(); }, 10s)) << r.program.history();
  EXPECT_NE(entry(r.program.history(), "Two three").find("\"undelivered\":false"), std::string::npos);
  EXPECT_EQ(fields.text("a"), "Hello world");

  // Quit records the held text of the last dictation, once.
  say(r, {"three", "one"});
  dictate_held(r);
  EXPECT_TRUE(entry(r.program.history(), "Three one").empty()) << "recorded before quit";
  EXPECT_EQ(r.program.run({"quit"}), 0);
  EXPECT_EQ(r.program.wait(r.pid, 25s), 0) << r.program.log();
  std::string history = r.program.history();
  EXPECT_NE(entry(history, "Three one").find("\"undelivered\":true"), std::string::npos) << history;
  EXPECT_EQ(count(history, "\n"), 4u) << history;
}

}  // namespace

// The engine program may be gone with the program, as an AppImage's mount is.
TEST_F(QuitDesktopTest, AnEndWithoutQuitGivesTheUsersEngineBack) {
  if (!has_xkb) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  // A crash is an abort: the program gets SIGABRT, as from a failed check or
  // std::terminate, and ends through whatever it does with it. No core files.
  rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (int signal : {SIGABRT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_TRUE(desktop.set_global_engine("xkb:us::eng"));
    TempDir image;
    const fs::path script = image / "quorvane-ibus-engine.py";
    fs::copy_file(testing_support::binary_dir() / "quorvane-ibus-engine.py", script);
    auto run = start_program({"QUORVANE_IME_ENGINE=" + script.string()});
    say(*run, {"hello", "world"}, 30.0);  // the dictation goes on listening
    ASSERT_TRUE(fields.focus_window("a"));
    dictate(*run, false);
    ASSERT_TRUE(eventually([&] { return desktop.global_engine() == "quorvane"; }, 10s)) << run->program.log();
    ASSERT_NE(run->program.log().find("starting IBus engine " + script.string()), std::string::npos);

    fs::remove(script);
    ASSERT_EQ(kill(run->pid, signal), 0);
    EXPECT_EQ(run->program.wait(run->pid, 20s), 128 + signal) << run->program.log();
    EXPECT_TRUE(users_engine_back()) << "global engine: " << desktop.global_engine();
  }
}

TEST_F(QuitDesktopTest, AKilledEngineComesBackKnowingTheUsersEngine) {
  if (!has_xkb) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  auto run = start_program();
  say(*run, {"hello", "world"}, 30.0);  // the dictation goes on listening
  ASSERT_TRUE(fields.focus_window("a"));
  dictate(*run, false);
  ASSERT_TRUE(eventually([&] { return desktop.global_engine() == "quorvane"; }, 10s)) << run->program.log();
  const pid_t engine = engine_of(run->pid);
  ASSERT_NE(engine, 0);

  // Killed during the dictation, the engine is restarted and typing resumes.
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return engine_of(run->pid) != 0 && engine_of(run->pid) != engine; }, 20s));
  ASSERT_TRUE(eventually([&] { return count(run->program.log(), "IBus engine activated") >= 2; }, 20s))
      << run->program.log();

  // The end of the dictation gives the user's engine back, and so does quit.
  EXPECT_EQ(run->program.run({"stop"}), 0);
  ASSERT_TRUE(eventually([&] { return count(run->program.log(), "IBus engine deactivated") >= 1; }, 30s))
      << run->program.log();
  EXPECT_TRUE(users_engine_back()) << "global engine: " << desktop.global_engine() << "\n" << run->program.log();
  ASSERT_EQ(run->program.run({"toggle"}), 0);
  ASSERT_TRUE(eventually([&] { return desktop.global_engine() == "quorvane"; }, 10s)) << run->program.log();
  EXPECT_EQ(run->program.run({"quit"}), 0);
  EXPECT_EQ(run->program.wait(run->pid, 25s), 0) << run->program.log();
  EXPECT_TRUE(users_engine_back()) << "global engine: " << desktop.global_engine();
  EXPECT_NE(run->program.log().find("IBus engine xkb:us::eng restored: true"), std::string::npos)
      << run->program.log();
}

// IBus drops the user's engine when an engine of ours is killed, idle too.
TEST_F(QuitDesktopTest, AKilledIdleEngineHasTheUsersEngineBackWithinTwoSeconds) {
  if (!has_xkb) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  auto run = start_program();
  ASSERT_TRUE(fields.focus_window("a"));
  dictate(*run);
  ASSERT_TRUE(eventually([&] { return count(run->program.log(), "IBus engine deactivated") >= 1; }, 30s))
      << run->program.log();
  ASSERT_TRUE(users_engine_back()) << "global engine: " << desktop.global_engine();
  const pid_t engine = engine_of(run->pid);
  ASSERT_NE(engine, 0);

  const std::size_t before_kill = run->program.log().size();
  ASSERT_EQ(kill(engine, SIGKILL), 0);
  // A new Python process starts as fast as the machine lets it, so the 2 s
  // count from the new engine's first word to the program.
  ASSERT_TRUE(run->program.wait_for_log("IBus engine active=", 30s, before_kill)) << run->program.log();
  EXPECT_TRUE(eventually(
      [&] {
        const pid_t now = engine_of(run->pid);
        return now != 0 && now != engine && desktop.global_engine() == "xkb:us::eng";
      },
      2s))
      << "global engine: " << desktop.global_engine() << "\n" << run->program.log();
  // The next dictation still types.
  fields.send("clear a");
  ASSERT_TRUE(fields.wait_for_text("a", ""));
  dictate(*run);
  EXPECT_TRUE(fields.wait_for_text("a", "Hello world", 30s)) << "typed: " << fields.text("a") << "\n" << run->program.log();
  EXPECT_EQ(run->program.run({"quit"}), 0);
  EXPECT_EQ(run->program.wait(run->pid, 25s), 0) << run->program.log();
}

// Another login of the same user has an ibus-daemon of its own, on its own
// bus: this session's has none until it starts late.
TEST_F(QuitDesktopTest, TypingComesUpWhenIbusDaemonStartsAfterTheProgram) {
  desktop.stop_ibus();
  testing_support::PrivateBus other_session;
  TempDir other_home;
  ime::process::Command other_daemon;
  other_daemon.argv = {"ibus-daemon", "--cache=none", "--panel=disable", "--emoji-extension=disable"};
  other_daemon.set_env = {{"DBUS_SESSION_BUS_ADDRESS", other_session.address()},
                          {"IBUS_ADDRESS_FILE", (other_home / "ibus-address").string()}};
  auto other_ibus = ime::process::Child::spawn(other_daemon);
  ASSERT_TRUE(other_ibus.ok()) << other_ibus.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(other_home / "ibus-address"); }, 20s));

  Run run;
  const fs::path words = testing_support::prepare_dictation(run.dir, {"hello", "world"});
  run.pid = run.program.start({}, {"QUORVANE_TEST_AUDIO=" + words.string(), "QUORVANE_LOG=debug"});
  ASSERT_TRUE(run.program.wait_for_log(" INFO  quorvane_lib: ready")) << run.program.log();
  ASSERT_TRUE(run.program.wait_for_log("loaded in")) << run.program.log();
  ASSERT_TRUE(run.program.wait_for_log("quorvane typing unavailable: ibus-daemon is not running: Quorvane cannot type."))
      << run.program.log();

  // Words that reach no application are not delivered.
  dictate(run);
  ASSERT_TRUE(eventually([&] { return !entry(run.program.history(), "Hello world").empty(); }, 10s))
      << run.program.history();
  EXPECT_NE(entry(run.program.history(), "Hello world").find("\"undelivered\":true"), std::string::npos)
      << run.program.history();

  desktop.start_ibus();
  ASSERT_TRUE(desktop.set_global_engine("xkb:us::eng") || !has_xkb);
  // Promptly: the program follows this session's bus, not the restart back-off
  // of an engine that found no daemon to talk to.
  ASSERT_TRUE(run.program.wait_for_log("typing ready", 10s)) << run.program.log();
  EXPECT_EQ(run.program.log().find("ibus-daemon not reachable; restarting in"), std::string::npos) << run.program.log();
  ime::testing::TestApp late{{"c:0"}};
  ASSERT_TRUE(late.ready());
  ASSERT_TRUE(late.focus_window("c"));
  say(run, {"one", "two"});
  dictate(run);
  EXPECT_TRUE(late.wait_for_text("c", "One two", 30s)) << "typed: " << late.text("c") << "\n" << run.program.log();
  EXPECT_EQ(run.program.run({"quit"}), 0);
  EXPECT_EQ(run.program.wait(run.pid, 25s), 0) << run.program.log();
}
