// The supervisor with stand-in engines: shell scripts run by a stand-in
// interpreter that drops "-I", on a short restart schedule.
#include "ime/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ime/runtime.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace ime::supervisor {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char kSupervisorTarget[] = "quorvane_ime::supervisor";
// The engine's standard error arrives under this target line by line; restart messages go under
// the one above.
constexpr char kEngineTarget[] = "quorvane_ime::engine";

// Replaces the file if it exists. The executable bit matters for scripts that are started by path
// or found through PATH.
void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Each test has its own folder and runtime. The engines are separate processes, so they report
// back through files in that folder: one line per start in `spawns`, and a process id where a test
// needs it.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Runtime::start("quorvane-ime");
    ASSERT_TRUE(started.ok());
    runtime_ = started.value();
    // Stands in for python: reports its arguments, drops -I, runs the script.
    write_script(interpreter(), "echo \"argv: $*\" >&2\n[ \"$1\" = -I ] && shift\nexec /bin/sh \"$@\"\n");
  }
  // Comes before the members are destroyed, so tasks still waiting and their children end while
  // the folder is there.
  void TearDown() override { runtime_->shutdown(); }

  std::filesystem::path interpreter() const { return dir_ / "interp"; }
  std::filesystem::path counter() const { return dir_ / "spawns"; }

  // An engine whose every start is counted before `body` runs.
  ImeEngineLaunch launch(const std::string& body, std::vector<std::chrono::milliseconds> schedule = {10ms, 20ms, 30ms}) {
    // The count is written ahead of the body, so a run that fails at once or kills itself is
    // counted too.
    write_script(dir_ / "engine.sh", "echo x >> '" + counter().string() + "'\n" + body);
    ImeEngineLaunch launch;
    launch.engine_script = dir_ / "engine.sh";
    // Delays of a few milliseconds let a test pass through many restarts quickly; tests that
    // depend on exact delays give their own list.
    launch.restart_schedule.delays = std::move(schedule);
    launch.interpreter = interpreter().string();
    return launch;
  }

  Supervisor start_supervisor(ImeEngineLaunch launch) {
    // The outer value is empty when ten seconds pass, the inner result holds an error when start()
    // refuses the launch.
    auto supervisor = runtime_->block_on(start(std::move(launch)), 10s);
    EXPECT_TRUE(supervisor && supervisor->ok());
    return std::move(supervisor->value());
  }

  // Waits until the supervisor reaches a final status (its channel closes).
  SupervisorStatus final_status(const Supervisor& supervisor, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!supervisor.status().closed() && std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 50 ms brings the loop back to check the closed channel and the
      // deadline even when no new status comes.
      supervisor.status().wait_past(supervisor.status().version(), 50ms);
    }
    EXPECT_TRUE(supervisor.status().closed());
    return supervisor.status().borrow();
  }

  int spawns() const {
    // A missing file reads as no lines, so an engine that never started gives 0.
    std::ifstream in(counter());
    int lines = 0;
    std::string line;
    while (std::getline(in, line)) ++lines;
    return lines;
  }

  // Takes the handle over, so the caller must copy the status receiver first if it wants to look
  // at it afterwards. The small coroutine turns the end of stop() into a value that block_on can
  // return; whether it came within the limit is the result.
  bool stop_within(Supervisor supervisor, std::chrono::milliseconds limit) {
    auto stopped = runtime_->block_on(
        [](Supervisor s) -> async::Task<bool> {
          co_await stop(std::move(s));
          co_return true;
        }(std::move(supervisor)),
        limit);
    return stopped.has_value();
  }

  TempDir dir_;
  std::shared_ptr<Runtime> runtime_;
};

// These three codes are final at the first exit: one start, no restart message, and a status that
// depends on the code.
TEST_F(SupervisorTest, ExitCodesThatEndSupervision) {
  struct Case {
    int code;
    SupervisorStatus status;
  } cases[] = {
      {0, SupervisorStatus::stopped()},
      {2, SupervisorStatus::external_instance()},
      {5, SupervisorStatus::failed("python3-gi / gir1.2-ibus-1.0 missing")},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so without this the second case would count 2 starts.
    std::filesystem::remove(counter());
    testing_support::LogCapture logs;
    auto supervisor = start_supervisor(launch("exit " + std::to_string(c.code) + "\n"));
    EXPECT_EQ(final_status(supervisor), c.status) << "exit " << c.code;
    EXPECT_EQ(spawns(), 1) << "exit " << c.code;
    EXPECT_TRUE(logs.messages(kSupervisorTarget).empty()) << "exit " << c.code;
  }
}

// A quick failure raises the counter before the delay is looked up, so the first restart uses the
// second entry, 10 ms. Six restarts walk from 10 to 35 ms and the seventh stays on the last entry.
// With the first start that makes 8 runs; the eighth failure ends supervision and writes no
// restart line.
TEST_F(SupervisorTest, QuickFailuresBackOffThenGiveUp) {
  testing_support::LogCapture logs;
  auto supervisor = start_supervisor(launch("exit 1\n", {5ms, 10ms, 15ms, 20ms, 25ms, 30ms, 35ms}));
  EXPECT_EQ(final_status(supervisor), SupervisorStatus::failed("engine exited (Some(1))"));
  EXPECT_EQ(spawns(), 8);
  EXPECT_EQ(logs.messages(kSupervisorTarget),
            (std::vector<std::string>{"engine exited (Some(1)); restarting in 10ms",
                                      "engine exited (Some(1)); restarting in 15ms",
                                      "engine exited (Some(1)); restarting in 20ms",
                                      "engine exited (Some(1)); restarting in 25ms",
                                      "engine exited (Some(1)); restarting in 30ms",
                                      "engine exited (Some(1)); restarting in 35ms",
                                      "engine exited (Some(1)); restarting in 35ms"}));
}

TEST_F(SupervisorTest, UnreachableIbusIsRetriedForever) {
  auto configured = launch("exit 3\n", {5ms});
  // Six starts are well past this limit, which shows that exit code 3 does not use it up.
  configured.max_restarts = 2;
  testing_support::LogCapture logs;
  auto supervisor = start_supervisor(configured);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (spawns() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(spawns(), 6);
  // An open channel means that no final status was reached: the supervisor is still trying when it
  // is told to stop.
  EXPECT_FALSE(supervisor.status().closed());
  EXPECT_TRUE(logs.contains(kSupervisorTarget, "ibus-daemon not reachable; restarting in 5ms"));
  EXPECT_TRUE(stop_within(std::move(supervisor), 5s));
}

// A script that kills itself with signal 9 has no exit code, hence None. Code 4 has a reason text
// of its own but, unlike code 3, counts towards the restart limit. Code 7 stands for codes without
// a special meaning.
TEST_F(SupervisorTest, ExitWithoutCodeAndIbusRestart) {
  struct Case {
    std::string body;
    std::string reason;
  } cases[] = {
      {"kill -9 $$\n", "engine exited (None)"},
      {"exit 4\n", "ibus-daemon restarted"},
      {"exit 7\n", "engine exited (Some(7))"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture logs;
    auto configured = launch(c.body, {5ms});
    configured.max_restarts = 1;  // one run is enough to see the reason
    auto supervisor = start_supervisor(configured);
    EXPECT_EQ(final_status(supervisor), SupervisorStatus::failed(c.reason));
  }
}

TEST_F(SupervisorTest, ARunOfTwoWholeSecondsResetsTheCounter) {
  // First run a little over 1 s (quick: whole seconds are counted, so the next
  // delay is the second entry; a second of room for a loaded machine's spawn),
  // second run 2.3 s (the counter resets: the first entry), then it stays up.
  testing_support::LogCapture logs;
  // The script picks its behaviour from the counter file, which already holds the current start:
  // the first run reads 1. With 1 whole second the counter goes to 1 and selects 200 ms; after 2
  // whole seconds it is back at 0 and selects 100 ms.
  auto supervisor = start_supervisor(launch(
      "n=$(grep -c x '" + counter().string() + "')\n"
      "case $n in 1) sleep 1; exit 1;; 2) sleep 2.3; exit 1;; *) exec sleep 30;; esac\n",
      {100ms, 200ms, 300ms}));
  // The third start comes after both delays, so both messages can be compared then. That run
  // sleeps for 30 s and adds no further line while the test looks.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (spawns() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.messages(kSupervisorTarget),
            (std::vector<std::string>{"engine exited (Some(1)); restarting in 200ms",
                                      "engine exited (Some(1)); restarting in 100ms"}));
  EXPECT_TRUE(stop_within(std::move(supervisor), 5s));
}

TEST_F(SupervisorTest, StopTerminatesAndKillsAnEngineThatIgnoresTerm) {
  auto pid_file = dir_ / "pid";
  auto supervisor = start_supervisor(launch("trap '' TERM\necho $$ > '" + pid_file.string() +
                                            "'\nwhile :; do sleep 0.05; done\n"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The script writes this file after its trap is set. Stopping earlier could end it with the
  // plain TERM, and the time measured below would be too short.
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Taken before the handle is moved into stop_within(), to read the last status after the
  // supervisor is gone.
  auto status = supervisor.status();
  ASSERT_EQ(status.borrow().kind, SupervisorStatus::Kind::Running);
  const pid_t pid = static_cast<pid_t>(status.borrow().pid);
  // The interpreter replaces itself with the shell through exec, so the script's own id is the one
  // the supervisor started.
  EXPECT_EQ(std::stoi(read_file(pid_file)), pid);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_within(std::move(supervisor), 8s));
  auto took = std::chrono::steady_clock::now() - start;
  // The engine ignores TERM, so stop has to wait out its grace period before the kill. The bounds
  // put that near three seconds, with 100 ms allowed below and room above for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(status.borrow(), SupervisorStatus::stopped());
  // The call fails only once the process is gone and reaped, so this also rules out a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SupervisorTest, StopDuringARestartDelaySpawnsNothingMore) {
  // The list has one entry, so the first restart already waits 60 s. Stopping within 1 s is
  // possible only if the stop interrupts that delay.
  auto supervisor = start_supervisor(launch("exit 1\n", {60s}));
  auto status = supervisor.status();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (status.borrow().kind != SupervisorStatus::Kind::Restarting && std::chrono::steady_clock::now() < deadline) {
    status.wait_past(status.version(), 50ms);
  }
  ASSERT_EQ(status.borrow(), SupervisorStatus::restarting("engine exited (Some(1))"));
  EXPECT_TRUE(stop_within(std::move(supervisor), 1s));
  EXPECT_EQ(status.borrow(), SupervisorStatus::stopped());
  // Still the first start alone: the restart that was pending has been dropped.
  EXPECT_EQ(spawns(), 1);
}

TEST_F(SupervisorTest, DroppingTheHandleStopsTheEngine) {
  auto pid_file = dir_ / "pid";
  // Declared outside the block so that it outlives the supervisor handle and can see what dropping
  // it does.
  StatusReceiver status;
  {
    auto supervisor = start_supervisor(launch("echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n"));
    status = supervisor.status();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The handle must go while the engine is running; dropped earlier, it could end the supervisor
    // before there is a child to stop.
    while (status.borrow().kind != SupervisorStatus::Kind::Running && std::chrono::steady_clock::now() < deadline) {
      status.wait_past(status.version(), 50ms);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!status.closed() && std::chrono::steady_clock::now() < deadline) status.wait_past(status.version(), 50ms);
  // Dropping the handle ends in the same status as an explicit stop, not in a failure.
  EXPECT_EQ(status.borrow(), SupervisorStatus::stopped());
}

TEST_F(SupervisorTest, AnInterpreterThatCannotRunFailsWithoutRetry) {
  auto configured = launch("exit 0\n");
  // The engine script exists and is valid, so the only thing that can fail is starting the
  // interpreter.
  configured.interpreter = (dir_ / "missing-python").string();
  auto supervisor = start_supervisor(configured);
  auto status = final_status(supervisor);
  EXPECT_EQ(status.kind, SupervisorStatus::Kind::Failed);
  // A search limited to position 0 tests for a prefix. The rest is the system's error text, which
  // the test leaves open.
  EXPECT_EQ(status.reason.rfind("spawn " + (dir_ / "missing-python").string() + ": ", 0), 0u) << status.reason;
  // No interpreter ran, so the counter file was never made; one failed start is final and is not
  // retried.
  EXPECT_EQ(spawns(), 0);
}

TEST_F(SupervisorTest, StartChecksTheScriptAgain) {
  ImeEngineLaunch configured;
  // Never created. The refusal comes back as the error of start() itself, so there is no
  // supervisor and no status to watch.
  configured.engine_script = dir_ / "gone.py";
  configured.interpreter = interpreter().string();
  auto result = runtime_->block_on(start(configured), 5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text(), "engine script not found (looked in: " + (dir_ / "gone.py").string() + ")");
}

TEST_F(SupervisorTest, CommandLineEnvironmentAndErrorOutput) {
  // Set in the test process, which the engine would inherit from. The script's ${NAME-unset}
  // prints "unset" only when the variable is absent, so an empty value would show up as a
  // difference.
  ScopedEnv python_path("PYTHONPATH", "/tmp/evil");
  ScopedEnv preload("LD_PRELOAD", "/tmp/evil.so");
  ScopedEnv kept("QUORVANE_TEST_KEPT", "yes");
  testing_support::LogCapture logs;
  auto configured = launch(
      "echo \"env: ${PYTHONPATH-unset} ${LD_PRELOAD-unset} $QUORVANE_TEST_KEPT\" >&2\n"
      "echo on-stdout\n"
      "printf 'first\\n\\377\\376bad\\r\\n' >&2\n"
      "sleep 0.2\n"
      "echo later >&2\n"
      "exec sleep 30\n");
  configured.verbose = true;
  auto supervisor = start_supervisor(configured);
  // The script prints this line last, after a pause, so once it is there the earlier lines have
  // been read too.
  ASSERT_TRUE(logs.wait_for(kEngineTarget, "later", 5s));
  // The stdout line is missing because only standard error is logged. The two invalid bytes each
  // become U+FFFD, three bytes in UTF-8, and the carriage return goes with the line ending. The
  // literal is split before "bad" because b, a and d are hex digits and would be read as part of
  // the escape.
  EXPECT_EQ(logs.messages(kEngineTarget),
            (std::vector<std::string>{"argv: -I " + (dir_ / "engine.sh").string() + " --verbose",
                                      "env: unset unset yes", "first", "\xEF\xBF\xBD\xEF\xBF\xBD" "bad", "later"}));
  EXPECT_TRUE(stop_within(std::move(supervisor), 5s));
}

TEST_F(SupervisorTest, InterpreterSearch) {
  // The searches below fall back to this interpreter, so their expected results need it.
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  auto pid_file = dir_ / "probe-pid";
  auto env_file = dir_ / "probe-env";
  // Records what the probe was given: the typelib variable, which must be absent, and the first
  // two arguments.
  write_script(dir_ / "fakepy", "echo \"${GI_TYPELIB_PATH-unset} $1 $2\" > '" + env_file.string() + "'\nexit 0\n");
  // exec keeps the process id, so the id written here is that of the sleeping process. It uses no
  // processor time, unlike the two busy scripts below.
  write_script(dir_ / "hangpy", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  // Stays busy for 5 s, which is past the 2 s limit it is given below but within six of them, 12
  // s. It is therefore still accepted.
  write_script(dir_ / "slowpy",
               "exec /usr/bin/python3 -c 'import time\nend = time.monotonic() + 5\nwhile time.monotonic() < end: pass'\n");
  write_script(dir_ / "spinpy", "while :; do :; done\n");
  ScopedEnv path("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str());
  ScopedEnv typelib("GI_TYPELIB_PATH", "/tmp/evil");

  auto find = [&](const char* chosen, std::chrono::milliseconds limit,
                  std::chrono::milliseconds probe_limit = kProbeLimit) {
    // Holds for one search only, so each call chooses its own candidate.
    ScopedEnv python("QUORVANE_PYTHON", chosen);
    auto found = runtime_->block_on(find_python(probe_limit), limit);
    EXPECT_TRUE(found);
    // Keeps two outcomes apart: a search that ended without an interpreter, and one that did not
    // end within the limit.
    return found ? found->value_or("(none)") : "(no answer)";
  };
  // A missing absolute path is passed over.
  EXPECT_EQ(find((dir_ / "nothing").c_str(), 20s), "/usr/bin/python3");
  // A bare name is found through PATH, with the scrubbed environment.
  EXPECT_EQ(find("fakepy", 20s), "fakepy");
  EXPECT_EQ(read_file(env_file), "unset -I -c\n");
  // A probe that hangs is given up after 5 s, killed and reaped.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(find((dir_ / "hangpy").c_str(), 20s), "/usr/bin/python3");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  const pid_t hung = std::stoi(read_file(pid_file));
  EXPECT_NE(::kill(hung, 0), 0) << "the hung probe is still there";
  // A probe still busy past the limit, as an import on a loaded machine is,
  // is waited for; one that never ends is given up after six limits.
  EXPECT_EQ(find("slowpy", 60s, 2s), "slowpy");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(find("spinpy", 60s, 1s), "/usr/bin/python3");
  // Six limits of 1 s make 6 s, with 100 ms of slack. A search that gave up at the first limit
  // would be back far too early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5900ms);
}

}  // namespace
}  // namespace ime::supervisor
