// The text sink with a stand-in engine on a private bus: bring-up, the reply
// table and its time limits, activation, notices, diagnostics, shutdown and
// overlay-only mode. A renamed `sleep` stands for ibus-daemon in the process
// list; the stand-in engine is started by the sink's own supervisor.
#include "app/sink/sink.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "ime/environment.h"
#include "ime/testing/desktop.h"
#include "tests/support/log-capture.h"
#include "ime/testing/private-bus.h"

namespace sink {
namespace {

using namespace std::chrono_literals;
using controller::DeliveryOutcome;
using controller::FocusInfo;
using ime::testing::eventually;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char kTarget[] = "quorvane_lib::sink";

class SinkTest : public ::testing::Test {
 protected:
  SinkTest()
      : bus_env_("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()),
        engine_env_("QUORVANE_IME_ENGINE", ime::testing::helper("stub-engine.py").c_str()),
        python_env_("QUORVANE_PYTHON", "/usr/bin/python3"),
        verbose_env_("QUORVANE_IME_VERBOSE", nullptr),
        gtk_env_("GTK_IM_MODULE", nullptr),
        qt_env_("QT_IM_MODULE", nullptr),
        xmodifiers_env_("XMODIFIERS", nullptr) {}

  void SetUp() override {
    testing_support::require_program("/usr/bin/python3");
    if (!ime::testing::run_program({"/usr/bin/python3", "-I", "-c",
                                    "import gi; gi.require_version('IBus','1.0'); from gi.repository import IBus"})) {
      testing_support::skip("/usr/bin/python3 has no IBus bindings (gir1.2-ibus-1.0)");
    }
    control_ = ime::testing::connect_blocking(bus_.address());
  }
  void TearDown() override {
    sink_ = {};
    if (std::filesystem::exists(dir_ / "heir")) ::kill(std::stoi(testing_support::read_file(dir_ / "heir")), SIGKILL);
    g_object_unref(control_);
  }

  // The name ibus-daemon owns on the session bus, as the environment probe asks for.
  void fake_ibus_daemon() {
    daemon_ = ime::testing::start_helper("fake-ibus.py", {dir_.path().string(), "0"});
    ASSERT_TRUE(ime::testing::wait_for_name(control_, "org.freedesktop.IBus", 10s));
  }

  void start_ready() {
    fake_ibus_daemon();
    sink_ = start();
    ASSERT_TRUE(eventually([&] { return injects(sink_); }, 20s)) << describe(sink_);
  }

  void start_ready_expecting_unavailable() {
    fake_ibus_daemon();
    sink_ = start();
    ASSERT_TRUE(eventually([&] { return describe(sink_) == "overlay-only (no input method)"; }, 20s));
  }

  void stub_set(const char* key, const std::string& value) {
    call_stub("Set", g_variant_new("(ss)", key, value.c_str()));
  }
  GVariant* call_stub(const char* method, GVariant* params, const char* type = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control_, "com.quorvane.Ime", "/com/quorvane/Stub",
                                                  "com.quorvane.Stub", method, params,
                                                  type ? G_VARIANT_TYPE(type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
  }
  // The supervisor has restarted the engine that was `engine` ("running (pid
  // N)" in the diagnostics), and the new one serves.
  bool restarted_from(const std::string& engine) {
    return eventually(
               [&] {
                 const std::string now = diagnostics(sink_).engine;
                 return now != engine && now.rfind("running (pid ", 0) == 0;
               },
               20s) &&
           ime::testing::wait_for_name(control_, "com.quorvane.Ime", 10s);
  }
  // The engine calls the stand-in received, "Method args".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    GVariant* reply = call_stub("Calls", nullptr, "(as)");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    for (const gchar* call = nullptr; g_variant_iter_next(iter, "&s", &call);) out.emplace_back(call);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }
  int count_calls(const std::string& prefix) {
    int n = 0;
    for (const auto& call : calls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }

  ime::testing::PrivateBus bus_;
  TempDir dir_;
  ScopedEnv bus_env_, engine_env_, python_env_, verbose_env_, gtk_env_, qt_env_, xmodifiers_env_;
  GDBusConnection* control_ = nullptr;
  ime::process::Child daemon_;
  ImeSink sink_;
};

const FocusInfo kField{"ctx-1", "gtk3-im:editor", 0, true};

TEST_F(SinkTest, OverlayOnlyWhileStartingThenReady) {
  // An interpreter probe that hangs keeps bring-up busy for its 5 s.
  write_file(dir_ / "hangpy", "#!/bin/sh\nexec sleep 60\n");
  ::chmod((dir_ / "hangpy").c_str(), 0755);
  ScopedEnv python("QUORVANE_PYTHON", (dir_ / "hangpy").c_str());
  testing_support::LogCapture logs;
  fake_ibus_daemon();
  sink_ = start();
  EXPECT_EQ(describe(sink_), "overlay-only (input method starting)");
  EXPECT_FALSE(injects(sink_));
  EXPECT_EQ(focus(sink_), (FocusInfo{"overlay", "Quorvane overlay", 0, true}));
  EXPECT_EQ(commit(sink_, kField, "kept in the pill").outcome, DeliveryOutcome::Ok);
  EXPECT_EQ(preedit(sink_, kField, "tentative"), DeliveryOutcome::Ok);
  auto report = diagnostics(sink_);
  EXPECT_EQ(report.state, "starting");
  EXPECT_EQ(report.message, "Starting the Quorvane input method\u2026");
  EXPECT_EQ(report.engine, "not started");
  EXPECT_FALSE(report.active);
  EXPECT_TRUE(logs.messages(kTarget).empty());

  // Wanted active while starting: asked for once the sink is ready.
  set_active(sink_, true);
  ASSERT_TRUE(eventually([&] { return injects(sink_); }, 20s));
  EXPECT_EQ(describe(sink_), "ibus");
  EXPECT_TRUE(eventually([&] { return count_calls("Activate") == 1; }));
  EXPECT_EQ(count_calls("CommitFor") + count_calls("SetPreeditFor"), 0);
  EXPECT_TRUE(logs.contains(kTarget, "typing ready"));
  EXPECT_TRUE(logs.wait_for(kTarget, "IBus engine activated", 5s));
}

TEST_F(SinkTest, EngineRepliesBecomeOutcomes) {
  start_ready();
  struct Case {
    const char* reply;
    DeliveryOutcome outcome;
    const char* warning;  // null: no log line
  } cases[] = {
      {"ok", DeliveryOutcome::Ok, nullptr},
      {"no-focus", DeliveryOutcome::NoField, nullptr},
      {"refused-password", DeliveryOutcome::Refused, nullptr},
      {"focus-changed", DeliveryOutcome::Paused, nullptr},
      {"not-active", DeliveryOutcome::Paused, nullptr},
      {"OK", DeliveryOutcome::Paused, "ime write: OK"},
      {"ok ", DeliveryOutcome::Paused, "ime write: ok "},
  };
  for (const auto& c : cases) {
    stub_set("reply", c.reply);
    testing_support::LogCapture logs;
    EXPECT_EQ(commit(sink_, kField, "words").outcome, c.outcome) << c.reply;
    EXPECT_EQ(preedit(sink_, kField, "more"), c.outcome) << c.reply;
    auto lines = logs.messages(kTarget);
    if (c.warning) {
      EXPECT_EQ(lines, (std::vector<std::string>{c.warning, c.warning})) << c.reply;
    } else {
      EXPECT_TRUE(lines.empty()) << c.reply;
    }
  }
  // The target's context id and the text go out unchanged.
  EXPECT_EQ(calls().at(1), "CommitFor ctx-1 words");
  // Wanted inactive: "not-active" asks for no activation.
  EXPECT_EQ(count_calls("Activate"), 0);
}

TEST_F(SinkTest, NotActiveAsksForActivationWhenWanted) {
  start_ready();
  set_active(sink_, true);
  ASSERT_TRUE(eventually([&] { return count_calls("Activate") == 1; }));
  stub_set("reply", "not-active");
  EXPECT_EQ(commit(sink_, kField, "words").outcome, DeliveryOutcome::Paused);
  EXPECT_TRUE(eventually([&] { return count_calls("Activate") == 2; }));
}

TEST_F(SinkTest, PreeditIsSkippedForClientsThatCannotTakeIt) {
  start_ready();
  const FocusInfo editor{"ctx-7", "gtk3-im:/usr/share/code/Code", 0, true};
  EXPECT_EQ(preedit(sink_, editor, "tentative"), DeliveryOutcome::Ok);
  EXPECT_EQ(clear_preedit(sink_, editor), DeliveryOutcome::Ok);
  EXPECT_EQ(commit(sink_, editor, "final").outcome, DeliveryOutcome::Ok);
  EXPECT_EQ(clear_preedit(sink_, kField), DeliveryOutcome::Ok);
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetStatus", "CommitFor ctx-7 final", "SetPreeditFor ctx-1 "}));
}

// A commit answered only once the test lets it: after 3 s the caller learns
// it may still be carried out, and until its answer comes nothing waits on
// the engine and nothing is sent.
TEST_F(SinkTest, ALateAnswerHoldsUpNothingUntilItComes) {
  start_ready();
  stub_set("focus", "1|ctx-1|gtk3-im:editor|0");
  // The focus as told, beside the engine process that told it.
  const auto told = [&] {
    FocusInfo told = focus(sink_);
    EXPECT_NE(told.engine, 0u);
    told.engine = 0;
    return told;
  };
  ASSERT_EQ(told(), kField);
  stub_set("reply", "held");
  testing_support::LogCapture logs;
  auto start_time = std::chrono::steady_clock::now();
  const controller::CommitAnswer slow = commit(sink_, kField, "slow");
  auto took = std::chrono::steady_clock::now() - start_time;
  EXPECT_EQ(slow.outcome, DeliveryOutcome::Unanswered);
  EXPECT_NE(slow.write, 0u);
  EXPECT_GE(took, 2900ms);
  // The answer never comes by itself: a caller that waited for it would hang.
  EXPECT_LT(took, 20s);
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"ime: the engine did not answer in time; nothing waits on it until it does",
                                      "ime write timed out"}));

  start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(settle(sink_, slow.write), DeliveryOutcome::Unanswered);
  EXPECT_EQ(told(), kField) << "the focus the engine last told";
  EXPECT_EQ(commit(sink_, kField, "more").outcome, DeliveryOutcome::Paused);
  EXPECT_EQ(preedit(sink_, kField, "more"), DeliveryOutcome::Paused);
  const ImeDiagnostics report = diagnostics(sink_);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 500ms);
  EXPECT_NE(report.message.find("has not answered for"), std::string::npos) << report.message;
  EXPECT_EQ(count_calls("CommitFor"), 1);
  EXPECT_EQ(count_calls("SetPreeditFor"), 0);

  // The answer comes: the commit was typed, and the engine is asked again.
  stub_set("reply", "ok");
  ASSERT_TRUE(eventually([&] { return settle(sink_, slow.write) == DeliveryOutcome::Ok; }, 5s));
  EXPECT_EQ(settle(sink_, slow.write), DeliveryOutcome::Unknown) << "told once, then no longer on record";
  stub_set("reply", "no-focus");
  EXPECT_EQ(commit(sink_, kField, "quick").outcome, DeliveryOutcome::NoField);
  EXPECT_EQ(diagnostics(sink_).message, "Words go into the focused field through IBus.");
}

// Two commits in doubt at once, each answered late with its own word: each
// is told its own fate, whichever was sent first.
TEST_F(SinkTest, EachLateCommitIsToldItsOwnFate) {
  struct Case {
    const char* first;
    const char* second;
    DeliveryOutcome first_fate;
    DeliveryOutcome second_fate;
  };
  start_ready();
  for (const Case& c : {Case{"no-focus", "ok", DeliveryOutcome::NoField, DeliveryOutcome::Ok},
                        Case{"ok", "no-focus", DeliveryOutcome::Ok, DeliveryOutcome::NoField}}) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    testing_support::LogCapture logs;
    stub_set("reply", "held");
    const controller::CommitAnswer first = commit(sink_, kField, "dictated");
    ASSERT_EQ(first.outcome, DeliveryOutcome::Unanswered);
    stub_set("reply", c.first);
    ASSERT_TRUE(logs.wait_for(kTarget, "ime: the engine answers again", 5s));
    logs.clear();
    // Answered but not asked about yet, as a paste comes in.
    stub_set("reply", "held");
    const controller::CommitAnswer second = commit(sink_, kField, "pasted");
    ASSERT_EQ(second.outcome, DeliveryOutcome::Unanswered);
    EXPECT_NE(second.write, first.write);
    stub_set("reply", c.second);
    ASSERT_TRUE(logs.wait_for(kTarget, "ime: the engine answers again", 5s));
    EXPECT_EQ(settle(sink_, second.write), c.second_fate);
    EXPECT_EQ(settle(sink_, first.write), c.first_fate);
  }
}

// No D-Bus time limit (GDBus's own is 25 s) ends a commit or the question of
// its fate: an engine that answers after half a minute is believed.
TEST_F(SinkTest, ACommitAnsweredAfterTheBusTimeLimitIsBelieved) {
  start_ready();
  stub_set("reply", "held");
  const controller::CommitAnswer slow = commit(sink_, kField, "slow");
  ASSERT_EQ(slow.outcome, DeliveryOutcome::Unanswered);
  // What the stall lasts; nothing is awaited meanwhile.
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(settle(sink_, slow.write), DeliveryOutcome::Unanswered);
  stub_set("reply", "ok");
  EXPECT_TRUE(eventually([&] { return settle(sink_, slow.write) == DeliveryOutcome::Ok; }, 5s));
  EXPECT_EQ(count_calls("WriteOutcome"), 0);
}

// The engine process that received a commit ends without answering, at once
// or after the caller gave up: what became of the words is unknown, and the
// restarted engine, which never saw the commit, is not asked about it.
TEST_F(SinkTest, ACommitWhoseEngineEndedUnansweredHasAnUnknownFate) {
  start_ready();
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "ended at once" : "ended after the caller gave up");
    const std::string engine = diagnostics(sink_).engine;
    stub_set("reply", at_once ? "exit" : "held");
    const controller::CommitAnswer answer = commit(sink_, kField, "words");
    if (at_once) {
      EXPECT_EQ(answer.outcome, DeliveryOutcome::Unknown);
    } else {
      ASSERT_EQ(answer.outcome, DeliveryOutcome::Unanswered);
      stub_set("reply", "exit");
      EXPECT_TRUE(eventually([&] { return settle(sink_, answer.write) != DeliveryOutcome::Unanswered; }, 10s));
      EXPECT_EQ(settle(sink_, answer.write), DeliveryOutcome::Unknown);
    }
    ASSERT_TRUE(restarted_from(engine));
    EXPECT_EQ(count_calls("WriteOutcome"), 0) << "the restarted engine was asked";
  }
}

TEST_F(SinkTest, ActivationCommands) {
  start_ready();
  testing_support::LogCapture logs;
  set_active(sink_, true);
  set_active(sink_, true);
  EXPECT_TRUE(logs.wait_for(kTarget, "IBus engine activated", 5s));
  set_active(sink_, false);
  EXPECT_TRUE(logs.wait_for(kTarget, "IBus engine deactivated", 5s));
  EXPECT_EQ(count_calls("Activate"), 1);
  EXPECT_EQ(count_calls("Deactivate"), 1);

  // True then false at once: the first is still tried, then the second.
  set_active(sink_, true);
  set_active(sink_, false);
  EXPECT_TRUE(eventually([&] { return count_calls("Deactivate") == 2; }));
  auto all = calls();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "Activate");
  EXPECT_EQ(all.back(), "Deactivate");
}

// Words wait for the activation: an engine that does not answer it is waited
// for, with one call, past the bus's 25 s limit (a throttled engine would
// otherwise get a copy to carry out each time), and one that refuses is asked
// again, past four attempts, until it activates or the command is superseded.
TEST_F(SinkTest, AnActivationGoesOnUntilItSucceedsOrIsSuperseded) {
  start_ready();
  stub_set("activate", "never");
  testing_support::LogCapture logs;
  set_active(sink_, true);
  // Attempt 9 starts about 30 s after the call went out.
  constexpr int kPastTheBusLimit = 9;
  ASSERT_TRUE(logs.wait_for(
      kTarget, "IBus activate (attempt " + std::to_string(kPastTheBusLimit) + "): no answer from the engine in 3 s",
      60s));
  EXPECT_EQ(count_calls("Activate"), 1) << "sent again on top of the unanswered call";
  // Not active yet, the engine's "no field" tells nothing.
  stub_set("focus", "0|||0");
  EXPECT_FALSE(focus(sink_).known);
  std::vector<std::string> waited;
  for (int attempt = 1; attempt <= kPastTheBusLimit; ++attempt) {
    waited.push_back("IBus activate (attempt " + std::to_string(attempt) + "): no answer from the engine in 3 s");
  }
  EXPECT_EQ(logs.messages(kTarget), waited);
  // The worker takes the next command.
  stub_set("activate", "ok");
  set_active(sink_, false);
  EXPECT_TRUE(logs.wait_for(kTarget, "IBus engine deactivated", 10s));

  stub_set("activate", "IBus did not enable the engine");
  logs.clear();
  const int before = count_calls("Activate");
  set_active(sink_, true);
  EXPECT_TRUE(logs.wait_for(kTarget, "IBus activate (attempt 1): engine error: IBus did not enable the engine", 5s));
  ASSERT_TRUE(eventually([&] { return count_calls("Activate") >= before + 5; }, 15s));
  stub_set("activate", "ok");
  EXPECT_TRUE(logs.wait_for(kTarget, "IBus engine activated", 10s));
  EXPECT_TRUE(focus(sink_).known);
}

// The engine answers the activation while a focus read of it is still out:
// until it answers again, the "no text field" it told before it was active
// names no focus, or a dictation would count its field as missing.
TEST_F(SinkTest, WhatAnEngineToldBeforeItsActivationNamesNoFieldAfterIt) {
  start_ready();
  stub_set("focus", "0|||0");
  stub_set("activate", "held");
  stub_set("focus_delay_ms", "held");
  testing_support::LogCapture logs;
  set_active(sink_, true);
  EXPECT_FALSE(focus(sink_).known) << "not active yet";
  ASSERT_TRUE(logs.wait_for(kTarget, "ime: the engine did not answer in time; nothing waits on it until it does", 1s));
  stub_set("activate", "ok");
  ASSERT_TRUE(logs.wait_for(kTarget, "IBus engine activated", 5s));
  EXPECT_FALSE(focus(sink_).known) << "told before the activation";

  stub_set("focus_delay_ms", "0");
  ASSERT_TRUE(logs.wait_for(kTarget, "ime: the engine answers again", 5s));
  EXPECT_TRUE(focus(sink_).known) << "the active engine's own answer";
}

// A focus read that fails, or that reaches an engine restarted since it was
// activated, names no focus; the restarted engine is asked to activate.
TEST_F(SinkTest, AFocusNobodyCouldTellNamesNoField) {
  start_ready();
  testing_support::LogCapture logs;
  set_active(sink_, true);
  ASSERT_TRUE(logs.wait_for(kTarget, "IBus engine activated", 5s));
  stub_set("focus", "error");
  EXPECT_FALSE(focus(sink_).known) << "a failed read";

  const std::string engine = diagnostics(sink_).engine;
  ::kill(std::stoi(engine.substr(13)), SIGKILL);
  ASSERT_TRUE(restarted_from(engine));
  stub_set("focus", "0|||0");
  stub_set("activate", "held");
  logs.clear();
  EXPECT_FALSE(focus(sink_).known) << "the restarted engine is not active yet";
  ASSERT_TRUE(eventually([&] { return count_calls("Activate") == 1; }, 10s)) << "no activation asked for";
  stub_set("activate", "ok");
  ASSERT_TRUE(logs.wait_for(kTarget, "IBus engine activated", 5s));
  const FocusInfo told = focus(sink_);
  EXPECT_TRUE(told.known);
  EXPECT_FALSE(told.has_text_focus);
}

// With the engine stopped (SIGSTOP) before any call to it is late, the
// report and the shutdown still come at once: neither waits on it.
TEST_F(SinkTest, AStoppedEngineHoldsUpNeitherTheReportNorTheShutdown) {
  start_ready();
  const std::string engine = diagnostics(sink_).engine;
  const pid_t pid = std::stoi(engine.substr(13));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  auto start_time = std::chrono::steady_clock::now();
  const ImeDiagnostics report = diagnostics(sink_);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 1s) << "the report waited on the engine";
  EXPECT_EQ(report.state, "ready");
  start_time = std::chrono::steady_clock::now();
  shutdown(sink_);
  // Asking a stopped engine to leave costs at least its 3 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 3s) << "the shutdown waited on the engine";
  EXPECT_NE(::kill(pid, 0), 0) << "the engine still runs";
}

TEST_F(SinkTest, ChangesReachTheCallbackOnTheEventsThread) {
  std::mutex mutex;
  std::vector<std::string> threads;
  fake_ibus_daemon();
  sink_ = start();
  set_on_change(sink_, [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    threads.emplace_back(name);
  });
  ASSERT_TRUE(eventually([&] { return injects(sink_); }, 20s));
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return threads.size();
  };
  EXPECT_TRUE(eventually([&] { return seen() >= 1; }));  // the state change to ready
  const auto before = seen();
  call_stub("Emit", g_variant_new("(ss)", "FocusChanged", "(true, 'ctx-2', 'gtk3-im:editor', uint32 0)"));
  EXPECT_TRUE(eventually([&] { return seen() > before; }));
  std::lock_guard lock(mutex);
  for (const auto& name : threads) EXPECT_EQ(name, "quorvane-ime-ev");  // "quorvane-ime-events", cut to 15 bytes
}

TEST_F(SinkTest, DiagnosticsOfAReadySink) {
  start_ready();
  stub_set("status", "{'active': <true>, 'global_engine': <'quorvane'>}");
  // The report tells what the engine said last, asking it meanwhile.
  ASSERT_TRUE(eventually([&] { return diagnostics(sink_).active; }));
  auto report = diagnostics(sink_);
  EXPECT_EQ(report.state, "ready");
  EXPECT_EQ(report.message, "Words go into the focused field through IBus.");
  EXPECT_EQ(report.engine.rfind("running (pid ", 0), 0u) << report.engine;
  EXPECT_TRUE(report.active);
  EXPECT_EQ(report.global_engine, "quorvane");
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_EQ(to_json(report).dump(),
            R"({"state":"ready","message":"Words go into the focused field through IBus.","warnings":[],"engine":")" +
                report.engine + R"(","active":true,"global_engine":"quorvane"})");
}

TEST_F(SinkTest, WithoutIbusDaemonTypingIsOff) {
  testing_support::LogCapture logs;
  sink_ = start();
  const std::string reason =
      "ibus-daemon is not running: Quorvane cannot type. On GNOME it starts with the session; elsewhere run "
      "`ibus-daemon -drx` or select IBus in im-config.";
  ASSERT_TRUE(eventually([&] { return describe(sink_) == "overlay-only (no input method)"; }));
  EXPECT_TRUE(logs.contains(kTarget, "quorvane typing unavailable: " + reason));
  EXPECT_EQ(focus(sink_), (FocusInfo{"overlay", "Quorvane overlay", 0, true}));
  EXPECT_EQ(commit(sink_, kField, "kept").outcome, DeliveryOutcome::Ok);
  auto report = diagnostics(sink_);
  EXPECT_EQ(report.state, "unavailable");
  EXPECT_EQ(report.message, reason);
  EXPECT_EQ(report.warnings, std::vector<std::string>{reason});
  EXPECT_EQ(report.engine, "not started");
  // Shutdown of a sink that never became ready returns at once.
  auto start_time = std::chrono::steady_clock::now();
  shutdown(sink_);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 1s);
}

TEST_F(SinkTest, ANameOwnedByAnotherProcessTurnsTypingOff) {
  // Before start: the started engine exits 2 and the impostor is never talked to.
  auto impostor = ime::testing::start_helper("stub-engine.py");
  ASSERT_TRUE(ime::testing::wait_for_name(control_, "com.quorvane.Ime", 10s));
  testing_support::LogCapture logs;
  start_ready_expecting_unavailable();
  // Depending on whether the started engine has already given up when the
  // owner is checked, the reason names the owner's pid or the other instance.
  const std::string reason = diagnostics(sink_).message;
  EXPECT_EQ(reason.rfind("Typing is off: not talking to the Quorvane engine: ", 0), 0u) << reason;
  EXPECT_EQ(reason.substr(reason.size() - 32), ". Text stays in the pill (Copy).");
  EXPECT_TRUE(logs.contains(kTarget, "quorvane typing unavailable: " + reason));
  EXPECT_TRUE(eventually([&] { return diagnostics(sink_).engine == "served by another process"; }));
  EXPECT_EQ(commit(sink_, kField, "secret").outcome, DeliveryOutcome::Ok);  // kept in the pill, sent nowhere
  EXPECT_EQ(count_calls("CommitFor"), 0);
}

TEST_F(SinkTest, AWriteToANameThatChangedHandsTurnsTypingOff) {
  start_ready();
  // The engine hands its name to a process the supervisor did not start and
  // exits; the restarted engine then finds the name taken.
  call_stub("Handover", g_variant_new("(s)", (dir_ / "heir").c_str()));
  ASSERT_TRUE(eventually([&] { return diagnostics(sink_).engine == "served by another process"; }, 20s));
  testing_support::LogCapture logs;
  EXPECT_EQ(commit(sink_, kField, "secret").outcome, DeliveryOutcome::Paused);
  EXPECT_FALSE(injects(sink_));
  EXPECT_EQ(describe(sink_), "overlay-only (no input method)");
  EXPECT_EQ(focus(sink_), (FocusInfo{"overlay", "Quorvane overlay", 0, true}));
  EXPECT_EQ(logs.messages(kTarget).size(), 1u);
  EXPECT_EQ(count_calls("CommitFor"), 0);  // the heir heard nothing
}

TEST_F(SinkTest, ShutdownStopsTheEngineAndRestoresOnlyANamedEngine) {
  start_ready();
  testing_support::LogCapture logs;
  const std::string pid = diagnostics(sink_).engine.substr(13);
  shutdown(sink_);
  EXPECT_EQ(diagnostics(sink_).engine, "not started");
  EXPECT_TRUE(logs.messages(kTarget).empty());  // no previous engine: nothing restored, no line
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  shutdown(sink_);  // a second one finds nothing to stop
  EXPECT_TRUE(logs.messages(kTarget).empty());
}

TEST_F(SinkTest, ShutdownReportsTheRestore) {
  start_ready();
  stub_set("status", "{'previous_engine': <'xkb:de::ger'>}");
  ScopedEnv path("PATH", dir_.path().c_str());  // no `ibus` command: the restore fails
  testing_support::LogCapture logs;
  shutdown(sink_);
  EXPECT_EQ(logs.messages(kTarget), std::vector<std::string>{"IBus engine xkb:de::ger restored: false"});
}

TEST_F(SinkTest, AnEngineThatClaimsItsNameLateStillMakesTheSinkReady) {
  ScopedEnv delay("STUB_START_DELAY_MS", "6500");
  testing_support::LogCapture logs;
  fake_ibus_daemon();
  sink_ = start();
  ASSERT_TRUE(eventually([&] { return describe(sink_) == "overlay-only (no input method)"; }, 15s));
  EXPECT_EQ(diagnostics(sink_).message, "Quorvane could not connect to IBus, the input method. Is it running?");
  auto lines = logs.messages(kTarget);
  ASSERT_FALSE(lines.empty());
  // The engine runs: the line says what it has not done yet, not that it did not start.
  const std::string& unavailable = lines.back();
  EXPECT_EQ(unavailable.rfind("quorvane typing unavailable: the IBus engine (pid ", 0), 0u) << unavailable;
  EXPECT_NE(unavailable.find(") has not taken its bus name in 5 s"), std::string::npos) << unavailable;
  EXPECT_TRUE(eventually([&] { return injects(sink_); }, 20s));
  // The ready line names the process that serves.
  const std::string engine = diagnostics(sink_).engine;  // "running (pid N)"
  ASSERT_EQ(engine.rfind("running (pid ", 0), 0u) << engine;
  const std::string pid = engine.substr(13, engine.size() - 14);
  EXPECT_TRUE(logs.contains(kTarget, "IBus engine ready (Running { pid: " + pid + " })"));
  EXPECT_NE(unavailable.find("(pid " + pid + ")"), std::string::npos) << unavailable;
}

}  // namespace
}  // namespace sink
