// The real program with an input-method engine that answers late, as a busy
// or swapping desktop makes it: one commit carried out and answered after
// the sink's time limit, the engine stopped past the D-Bus time limit, short
// of processor time, stopped (SIGSTOP) during dictations, dying after it
// typed a commit, and killed while the target's client has no name yet.
// Every word is typed at most once, in order, and the history holds what the
// field shows; a stopped engine holds up only the typing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/mcp/unix-socket.h"
#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

long long ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The words of a text in lower case, without punctuation.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    std::string plain;
    for (char ch : word) {
      if (std::isalpha(static_cast<unsigned char>(ch))) plain += static_cast<char>(std::tolower(ch));
    }
    if (!plain.empty()) out.push_back(plain);
  }
  return out;
}

std::vector<nlohmann::json> history_entries(const QuorvaneProgram& program) {
  std::vector<nlohmann::json> out;
  std::istringstream in(program.history());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

pid_t engine_pid(const std::string& log) {
  std::smatch found;
  if (!std::regex_search(log, found, std::regex(R"(IBus engine ready \(Running \{ pid: (\d+) \}\))")))
    return 0;
  return static_cast<pid_t>(std::stoi(found[1]));
}

// One request on the control socket and its reply line; empty when none came.
std::string ask_control_socket(const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = mcp::unix_address(mcp::socket_path());
  if (fd < 0 || !address || ::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (mcp::send_all(fd, request + "\n")) {
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
  }
  ::close(fd);
  return reply;
}

// The copy of the real engine that holds up one commit as the file `plan` says.
std::vector<std::string> late_engine(const fs::path& plan) {
  return {"QUORVANE_IME_ENGINE=" + ime::testing::helper("late-commit-engine.py").string(),
          "QUORVANE_TEST_REAL_ENGINE=" + (testing_support::binary_dir() / "quorvane-ibus-engine.py").string(),
          "QUORVANE_TEST_LATE_COMMIT=" + plan.string()};
}

const std::initializer_list<std::string_view> kTwelve = {"one", "two", "three", "hello", "world", "cloud",
                                                          "one", "two", "three", "hello", "world", "code"};
const std::vector<std::string> kTwelveWords(kTwelve.begin(), kTwelve.end());
// The sink's word for a write whose engine process died before answering.
constexpr std::string_view kFateUnknown = "the engine process that received the write left without telling";

struct Program {
  ime::testing::Desktop desktop;
  ime::testing::TestApp field{{"a:0"}};
  TempDir dir;
  QuorvaneProgram program{dir};
  pid_t pid = 0;
  const fs::path plan = dir / "late-commit";

  void start(const std::vector<std::string>& env) {
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(field.focus_window("a"));
    testing_support::write_settings(dir, R"({"onboarding_done": true, "mcp_enabled": true})");
    std::vector<std::string> all = {"QUORVANE_TEST_AUDIO=" + (dir / "words.wav").string(), "QUORVANE_LOG=debug"};
    all.insert(all.end(), env.begin(), env.end());
    pid = program.start({}, all);
    ASSERT_TRUE(program.ready_to_type()) << program.log();
    ASSERT_TRUE(field.focus_window("a"));
  }

  // Toggles a dictation of the words in words.wav and stops it once the
  // last one was heard.
  void dictate(std::string_view last_word) {
    const std::size_t from = program.log().size();
    ASSERT_EQ(program.run({"toggle"}), 0);
    ASSERT_TRUE(program.wait_until_heard(last_word, from)) << program.log();
    ASSERT_EQ(program.run({"stop"}), 0);
  }

  // To dictate the twelve words with the engine copy that holds up a commit
  // as `plan` says.
  void start_with_late_engine() {
    testing_support::write_words(dir, kTwelve);
    start(late_engine(plan));
  }

  // Into an empty field, the twelve words with one commit held up as `how`
  // tells the engine (see late-commit-engine.py).
  void dictate_planned(const std::string& how) {
    field.send("clear a");
    ASSERT_TRUE(field.wait_for_text("a", ""));
    fs::remove(plan.string() + ".done");
    fs::remove(plan.string() + ".stopped");
    std::ofstream(plan) << "1 " << how << "\n";
    dictate("code");
  }

  void quit() {
    EXPECT_EQ(program.run({"quit"}), 0);
    EXPECT_EQ(program.wait(pid, 25s), 0) << program.log();
  }

  // Once the dictation just made is recorded: the field shows what the
  // history holds, and that is the twelve words once each.
  void expect_typed_once(std::size_t recorded) {
    ASSERT_TRUE(ime::testing::eventually([&] { return history_entries(program).size() == recorded; }, 90s))
        << program.log();
    const nlohmann::json entry = history_entries(program).back();
    const std::string text = entry.value("text", "");
    EXPECT_TRUE(field.wait_for_text("a", text, 30s)) << "field: " << field.text("a") << "\nhistory: " << text;
    EXPECT_EQ(words_of(field.text("a")), kTwelveWords) << field.text("a");
    EXPECT_EQ(entry.value("undelivered", true), false) << entry.dump();
  }
};

// One commit carried out and answered late, below, at and past the sink's
// 3 s limit: a commit that got no answer in time is neither typed again nor
// dropped, and no preview stays over the typed words.
TEST(LateEngineDesktopTest, ACommitAnsweredLateIsTypedOnce) {
  Program r;
  r.start_with_late_engine();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<std::string>& spoken = kTwelveWords;

  std::size_t recorded = 0;
  for (double late : {2.5, 3.0, 3.5, 4.0, 10.0}) {
    SCOPED_TRACE(testing::Message() << "the second commit answered after " << late << " s");
    const std::size_t from = r.program.log().size();
    r.dictate_planned(std::to_string(late));
    if (::testing::Test::HasFatalFailure()) return;

    ++recorded;
    ASSERT_TRUE(ime::testing::eventually([&] { return history_entries(r.program).size() == recorded; }, 60s))
        << r.program.log();
    // Compared once the late commit has been carried out, whatever came of it.
    ASSERT_TRUE(ime::testing::eventually([&] { return fs::exists(r.plan.string() + ".done"); }, 60s))
        << "no commit was made late";
    const nlohmann::json entry = history_entries(r.program).back();
    const std::string text = entry.value("text", "");
    EXPECT_TRUE(r.field.wait_for_text("a", text, 30s)) << "field: " << r.field.text("a") << "\nhistory: " << text;
    EXPECT_EQ(words_of(r.field.text("a")), spoken) << r.field.text("a");
    EXPECT_EQ(entry.value("undelivered", true), false) << entry.dump();
    EXPECT_TRUE(r.field.wait_for_preedit("a", "")) << "preview left: " << r.field.preedit("a");
    if (late > 3.2) {
      EXPECT_NE(r.program.log().find("ime write timed out", from), std::string::npos);
    }
  }
  r.quit();
}

// The engine stops itself (SIGSTOP) as the second commit of a dictation
// arrives, before carrying it out, and is continued 30, 60 and 120 s later:
// past GDBus's own 25 s limit for a reply, nothing takes the commit for not
// typed, so it is typed once, when the engine goes on.
TEST(LateEngineDesktopTest, AnEngineStoppedPastTheBusTimeLimitTypesEachWordOnce) {
  Program r;
  const fs::path stopped = r.plan.string() + ".stopped";
  r.start_with_late_engine();
  if (::testing::Test::HasFatalFailure()) return;
  std::size_t recorded = 0;
  for (int seconds : {30, 60, 120}) {
    SCOPED_TRACE(testing::Message() << "continued after " << seconds << " s");
    r.dictate_planned("stop");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(ime::testing::eventually([&] { return fs::exists(stopped); }, 60s)) << r.program.log();
    const pid_t engine = std::stoi(testing_support::read_file(stopped));
    // The stall itself: the engine is continued once it is over.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ASSERT_EQ(::kill(engine, SIGCONT), 0);
    r.expect_typed_once(++recorded);
  }
  r.quit();
}

// The pill's status as the control socket tells it; null when none came.
nlohmann::json pill_status() {
  const std::string reply = ask_control_socket(R"({"op":"state"})");
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("ok")) return nullptr;
  return parsed["ok"].value("status", nlohmann::json());
}

// The engine types the second commit of a dictation and kills itself
// (SIGKILL) 50 ms or 4 s later without answering: nobody can tell what became
// of those words, so they are not sent again; the restarted engine types the
// rest, and the pill holds those words for Copy and "Put it here" (in their
// own field too) while the shortcut still dictates. The history has each
// dictation as typed, marked as maybe not all typed.
TEST(LateEngineDesktopTest, AnEngineThatDiesAfterTypingNeverGetsTheWordsAgain) {
  Program r;
  r.start_with_late_engine();
  if (::testing::Test::HasFatalFailure()) return;
  for (int ms : {50, 4000}) {
    SCOPED_TRACE(testing::Message() << "killed " << ms << " ms after typing");
    const std::size_t from = r.program.log().size();
    r.dictate_planned("die " + std::to_string(ms));
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(ime::testing::eventually([&] { return fs::exists(r.plan.string() + ".done"); }, 60s))
        << "no commit was typed before the engine died";
    ASSERT_TRUE(r.program.wait_for_log("restarting in", 60s, from)) << r.program.log();
    nlohmann::json held;
    ASSERT_TRUE(ime::testing::eventually(
        [&] {
          held = pill_status();
          return held.is_object() && held.value("reason", nlohmann::json()) == "maybe-typed";
        },
        90s))
        << "the pill never held the words: " << held.dump() << "\n" << r.program.log();
    // Held once everything after them was typed; the dead engine had typed them.
    EXPECT_TRUE(ime::testing::eventually([&] { return words_of(r.field.text("a")) == kTwelveWords; }, 30s))
        << r.field.text("a");
    EXPECT_EQ(held.value("phase", ""), "paused-focus") << held.dump();
    EXPECT_EQ(held.value("session_active", true), false) << held.dump();
    const std::vector<std::string> maybe = words_of(held.value("pending", ""));
    EXPECT_FALSE(maybe.empty()) << held.dump();
    EXPECT_NE(std::search(kTwelveWords.begin(), kTwelveWords.end(), maybe.begin(), maybe.end()), kTwelveWords.end())
        << "held: " << held.dump();
    EXPECT_EQ(held.value("can_put_here", false), true) << held.dump();
    EXPECT_EQ(held.value("shortcut_puts_here", true), false) << held.dump();
  }
  // The second dictation recorded the first, quit the second.
  r.quit();
  const std::vector<nlohmann::json> entries = history_entries(r.program);
  ASSERT_EQ(entries.size(), 2u) << r.program.history();
  for (const nlohmann::json& entry : entries) {
    EXPECT_EQ(words_of(entry.value("text", "")), kTwelveWords) << entry.dump();
    EXPECT_EQ(entry.value("undelivered", true), false) << entry.dump();
    EXPECT_EQ(entry.value("maybe_undelivered", false), true) << entry.dump();
  }
}

// The dictation takes the field as its target from the engine's first
// focus-in, which IBus sends without the client's name; the engine is killed
// (SIGKILL), and once the restarted one serves the focus leaves the window
// and comes back, now with the client's name. One ibus-daemon, one path: the
// same field all the same, so the words are typed there and the dictation is
// delivered.
TEST(LateEngineDesktopTest, AFieldFirstToldWithoutItsClientIsTypedIntoAfterTheEngineDies) {
  // The words come right after the target is chosen: a kill that lands on
  // their write leaves its fate unknown and the words held (the rows above),
  // so that run says nothing here and another is made.
  for (int run = 0; run < 3; ++run) {
    Program r;
    testing_support::write_words(r.dir, kTwelve);
    r.start({});
    if (::testing::Test::HasFatalFailure()) return;
    const pid_t engine = engine_pid(r.program.log());
    ASSERT_GT(engine, 0) << r.program.log();
    const std::size_t from = r.program.log().size();
    ASSERT_EQ(r.program.run({"toggle"}), 0);
    ASSERT_TRUE(r.program.wait_for_log("target:  (", 60s, from)) << "no target without a client name\n"
                                                                << r.program.log();
    const std::size_t killed = r.program.log().size();
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(r.program.wait_for_log("IBus engine active=true", 60s, killed)) << r.program.log();
    if (r.program.log().find(kFateUnknown, from) != std::string::npos) {
      r.quit();
      continue;
    }
    ime::testing::TestApp elsewhere({"b:0"});
    ASSERT_TRUE(elsewhere.ready());
    ASSERT_TRUE(elsewhere.focus_window("b"));
    ASSERT_TRUE(r.field.focus_window("a"));
    ASSERT_TRUE(r.program.wait_until_heard("code", from)) << r.program.log();
    ASSERT_EQ(r.program.run({"stop"}), 0);
    ASSERT_TRUE(ime::testing::eventually([&] { return history_entries(r.program).size() == 1; }, 90s))
        << r.program.log();
    const nlohmann::json entry = history_entries(r.program).back();
    EXPECT_EQ(entry.value("undelivered", true), false) << entry.dump() << "\n" << pill_status().dump();
    EXPECT_TRUE(ime::testing::eventually(
        [&] {
          const std::vector<std::string> typed = words_of(r.field.text("a"));
          return !typed.empty() && typed.back() == "code";
        },
        30s))
        << "field: " << r.field.text("a") << "\npill: " << pill_status().dump();
    EXPECT_EQ(elsewhere.text("b"), "");
    r.quit();
    return;
  }
  FAIL() << "each of three kills landed on a write";
}

// The engine process in a cgroup (version 1) with `quota_us` of processor
// time a second; it goes back to the root group at the end.
class CpuThrottle {
 public:
  CpuThrottle(pid_t pid, int quota_us)
      : pid_(pid), dir_("/sys/fs/cgroup/cpu/quorvane-test-" + std::to_string(::getpid())) {
    std::error_code error;
    fs::create_directory(dir_, error);
    ok_ = !error && put(dir_ / "cpu.cfs_period_us", "1000000") &&
          put(dir_ / "cpu.cfs_quota_us", std::to_string(quota_us)) && put(dir_ / "cgroup.procs", std::to_string(pid));
  }
  ~CpuThrottle() {
    put("/sys/fs/cgroup/cpu/cgroup.procs", std::to_string(pid_));
    std::error_code error;
    fs::remove(dir_, error);
  }
  bool ok() const { return ok_; }

 private:
  static bool put(const fs::path& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  pid_t pid_;
  fs::path dir_;
  bool ok_ = false;
};

// The real engine with 1.5 to 4 ms of processor time a second: its calls
// take seconds, many past the sink's limit, and each word is still typed once.
TEST(LateEngineDesktopTest, AThrottledEngineTypesEachWordOnce) {
  Program r;
  testing_support::write_words(r.dir, kTwelve);
  r.start({});
  if (::testing::Test::HasFatalFailure()) return;
  const pid_t engine = engine_pid(r.program.log());
  ASSERT_NE(engine, 0) << r.program.log();
  const std::vector<std::string>& spoken = kTwelveWords;
  std::size_t recorded = 0;
  for (int quota_us : {1500, 2000, 4000}) {
    SCOPED_TRACE(testing::Message() << quota_us << " us of processor time a second");
    r.field.send("clear a");
    ASSERT_TRUE(r.field.wait_for_text("a", ""));
    std::optional<CpuThrottle> throttle(std::in_place, engine, quota_us);
    if (!throttle->ok()) GTEST_SKIP() << "no cgroup (version 1) processor controller to join";
    r.dictate("code");
    if (::testing::Test::HasFatalFailure()) return;
    ++recorded;
    // A row takes under a minute at rest and minutes on a loaded machine, where
    // each activation outlasts the bus's time limit; the limit keeps a failing run short.
    ASSERT_TRUE(ime::testing::eventually([&] { return history_entries(r.program).size() == recorded; }, 300s))
        << r.program.log();
    throttle.reset();
    const nlohmann::json entry = history_entries(r.program).back();
    EXPECT_TRUE(r.field.wait_for_text("a", entry.value("text", ""), 30s))
        << "field: " << r.field.text("a") << "\nhistory: " << entry.dump();
    EXPECT_EQ(words_of(r.field.text("a")), spoken) << r.field.text("a");
    EXPECT_EQ(entry.value("undelivered", true), false) << entry.dump();
  }
  r.quit();
}

// The engine stopped during a dictation: the status, stop and a new
// dictation go on as at any time, the control socket's state says the engine
// does not answer, and once it goes on both dictations are typed into the
// field they were dictated into, each word once.
TEST(LateEngineDesktopTest, AStoppedEngineHoldsUpOnlyTheTyping) {
  Program r;
  testing_support::write_words(r.dir, {"one", "two", "three", "hello", "world", "one", "two", "cloud"}, 30.0);
  r.start({});
  if (::testing::Test::HasFatalFailure()) return;
  const pid_t engine = engine_pid(r.program.log());
  ASSERT_NE(engine, 0) << r.program.log();

  std::size_t from = r.program.log().size();
  ASSERT_EQ(r.program.run({"toggle"}), 0);
  ASSERT_TRUE(ime::testing::eventually([&] { return !r.field.text("a").empty(); }, 60s)) << r.program.log();
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{engine};
  // Asked before any call to the engine is late: from what is known, at once.
  // Waiting on the engine costs the sink's 3 s limit.
  auto begin = Clock::now();
  std::string reply = ask_control_socket(R"({"op":"state"})");
  const auto first_state = Clock::now() - begin;
  std::cout << "first state with the engine stopped: " << ms(first_state) << " ms\n";
  EXPECT_LT(first_state, 1s) << "the first state waited on the engine: " << reply;
  ASSERT_TRUE(r.program.wait_until_heard("cloud", from)) << r.program.log();
  // The sink has given up on a call to the engine.
  ASSERT_TRUE(ime::testing::eventually(
      [&] {
        const std::string log = r.program.log().substr(from);
        return log.find("ime write timed out") != std::string::npos ||
               log.find("the engine did not answer in time") != std::string::npos;
      },
      60s))
      << r.program.log();

  for (int i = 0; i < 5; ++i) {
    begin = Clock::now();
    reply = ask_control_socket(R"({"op":"state"})");
    EXPECT_LT(Clock::now() - begin, 1s) << reply;
    EXPECT_NE(reply.find("has not answered for"), std::string::npos) << reply;
  }

  // A stop that waited on the engine would take at least the sink's 3 s.
  from = r.program.log().size();
  begin = Clock::now();
  ASSERT_EQ(r.program.run({"stop"}), 0);
  ASSERT_TRUE(r.program.wait_for_log("dictation finished", 30s, from)) << r.program.log();
  EXPECT_LT(Clock::now() - begin, 3s) << "the stop waited for the engine";

  // A second dictation into the same field, while the engine is still stopped.
  testing_support::write_words(r.dir, {"hello", "code"}, 30.0);
  from = r.program.log().size();
  ASSERT_EQ(r.program.run({"toggle"}), 0);
  ASSERT_TRUE(r.program.wait_for_log("dictation started", 10s, from)) << "the toggle did not start one\n"
                                                                     << r.program.log();
  ASSERT_TRUE(r.program.wait_until_heard("code", from)) << r.program.log();
  begin = Clock::now();
  ASSERT_EQ(r.program.run({"stop"}), 0);
  ASSERT_TRUE(r.program.wait_for_log("dictation finished", 30s, from)) << r.program.log();
  EXPECT_LT(Clock::now() - begin, 3s) << "the stop waited for the engine";

  ::kill(engine, SIGCONT);
  const std::vector<std::string> spoken = {"one", "two", "three", "hello", "world", "one", "two", "cloud",
                                           "hello", "code"};
  EXPECT_TRUE(ime::testing::eventually([&] { return words_of(r.field.text("a")) == spoken; }, 60s))
      << "typed: " << r.field.text("a") << "\n" << r.program.log();
  ASSERT_TRUE(ime::testing::eventually([&] { return history_entries(r.program).size() == 2; }, 30s))
      << r.program.history();
  std::string recorded;
  for (const auto& entry : history_entries(r.program)) recorded += entry.value("text", "") + " ";
  EXPECT_EQ(words_of(recorded), spoken) << r.program.history();
  r.quit();
}

// Quit with the engine stopped: the program does not wait on it to leave.
TEST(LateEngineDesktopTest, QuitWithAStoppedEngineDoesNotWaitForIt) {
  Program r;
  testing_support::write_words(r.dir, {"hello"});
  r.start({});
  if (::testing::Test::HasFatalFailure()) return;
  const pid_t engine = engine_pid(r.program.log());
  ASSERT_NE(engine, 0) << r.program.log();
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{engine};
  const std::size_t from = r.program.log().size();
  r.quit();
  // The input method is done with before the MCP server goes off; what
  // follows (the web and GL threads ending) is not the engine's, and the
  // `quit` launcher's start is not the program's: at load both take seconds.
  const auto quitting = r.program.logged_at("action: Quit", from);
  const auto engine_done = r.program.logged_at("mcp: off", from);
  ASSERT_TRUE(quitting && engine_done) << r.program.log();
  const auto took = *engine_done - *quitting;
  std::cout << "quit with the engine stopped: " << ms(took) << " ms\n";
  // The leave's 1 s limit is all a stopped engine may cost; waiting on it
  // costs 4 s or more: that and the 3 s grace to exit, more for the status
  // and for calls out.
  EXPECT_LT(took, 3s) << r.program.log();
  EXPECT_NE(::kill(engine, 0), 0) << "the engine was left running";
}

}  // namespace
