// The engine program on a real desktop (Xvfb, a private bus, ibus-daemon, a
// GTK window), started by the supervisor and spoken to by the client.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "ime/client.h"
#include "ime/restore.h"
#include "ime/runtime.h"
#include "ime/supervisor.h"
#include "ime/testing/desktop.h"
#include "tests/support/log-capture.h"

namespace ime {
namespace {

using namespace std::chrono_literals;
using async::Task;
using client::EngineFocus;
using client::ImeClient;
using supervisor::SupervisorStatus;
using testing::eventually;

std::filesystem::path engine_script() { return testing_support::binary_dir() / "quorvane-ibus-engine.py"; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = Runtime::start("quorvane-ime").value(); }
  void TearDown() override {
    supervisor_.reset();
    runtime_->shutdown();
  }

  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 10s) {
    return runtime_->block_on(std::move(task), limit);
  }

  // Starts the engine under a supervisor and connects a client to it.
  void start_engine(bool verbose = false, std::shared_ptr<supervisor::UserEngine> user_engine = nullptr,
                    std::filesystem::path script = engine_script()) {
    supervisor::ImeEngineLaunch launch;
    launch.engine_script = std::move(script);
    launch.verbose = verbose;
    launch.user_engine = std::move(user_engine);
    auto started = run(supervisor::start(launch), 30s);
    ASSERT_TRUE(started && started->ok());
    supervisor_.emplace(std::move(started->value()));
    auto bound = run(
        [](supervisor::StatusReceiver status) -> Task<std::optional<ImeClient>> {
          auto connection = co_await client::connect_session_bus();
          if (!connection.ok()) co_return std::nullopt;
          co_return client::bind(connection.value(), status);
        }(supervisor_->status()));
    ASSERT_TRUE(bound && *bound);
    client_ = **bound;
    auto owner = run(client::wait_for_owner(client_, 15s), 20s);
    ASSERT_TRUE(owner && owner->ok()) << supervisor::debug_form(supervisor_->status().borrow());
    // Answered once the engine serves: its IBus engine is registered by then.
    auto status = run(client::get_status(client_));
    ASSERT_TRUE(status && status->ok());
  }

  std::shared_ptr<dbus::SignalStream> subscribe_to(const char* member) {
    auto stream = run([](ImeClient c, const char* name) -> Task<std::shared_ptr<dbus::SignalStream>> {
      auto subscribed = client::subscribe(c, name);
      co_await client::get_status(c);  // a round trip: the match rule is in place
      co_return subscribed;
    }(client_, member));
    return stream ? *stream : nullptr;
  }

  // The focus once `condition` holds for it.
  std::optional<EngineFocus> focus_where(const std::function<bool(const EngineFocus&)>& condition) {
    std::optional<EngineFocus> found;
    eventually([&] {
      auto focus = run(client::get_focus(client_));
      if (focus && focus->ok() && condition(focus->value())) found = focus->value();
      return found.has_value();
    });
    return found;
  }

  std::string commit(const std::string& context, const std::string& text) {
    auto reply = run(client::commit_for(client_, context, text, ++serial_));
    return reply && reply->ok() ? reply->value() : "error: " + (reply ? reply->error().text() : "no answer");
  }
  std::string preedit(const std::string& context, const std::string& text) {
    auto reply = run(client::set_preedit_for(client_, context, text, ++serial_));
    return reply && reply->ok() ? reply->value() : "error: " + (reply ? reply->error().text() : "no answer");
  }
  bool activate(bool on) {
    auto done = run(client::set_active(client_, on));
    return done && done->ok();
  }

  testing::Desktop desktop_;
  std::shared_ptr<Runtime> runtime_;
  std::optional<supervisor::Supervisor> supervisor_;
  ImeClient client_;
  std::uint64_t serial_ = 0;  // of the last write
};

TEST_F(EngineTest, TypesIntoTheFocusedFieldAndShowsPreedit) {
  testing::TestApp app({"a:0", "b:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  testing_support::LogCapture logs;
  start_engine(/*verbose=*/true);
  ASSERT_TRUE(activate(true));
  auto focus = focus_where([](const EngineFocus& f) { return f.has_text_focus; });
  ASSERT_TRUE(focus);

  const std::string text = "Grüße, 世界 🎤 — naïve ok";
  EXPECT_EQ(commit(focus->context_id, text), "ok");
  EXPECT_TRUE(app.wait_for_text("a", text)) << app.text("a");

  EXPECT_EQ(preedit(focus->context_id, "tentative wörds"), "ok");
  EXPECT_TRUE(app.wait_for_preedit("a", "tentative wörds"));
  EXPECT_EQ(preedit(focus->context_id, ""), "ok");
  EXPECT_TRUE(app.wait_for_preedit("a", ""));
  EXPECT_EQ(app.text("a"), text);

  // Even verbose, the engine writes nothing dictated to its error output.
  for (const auto& line : logs.messages("quorvane_ime::engine")) {
    EXPECT_EQ(line.find("Grüße"), std::string::npos) << line;
    EXPECT_EQ(line.find("tentative"), std::string::npos) << line;
  }
  EXPECT_FALSE(logs.messages("quorvane_ime::engine").empty());
}

TEST_F(EngineTest, FocusMovingToAnotherFieldIsReported) {
  testing::TestApp app({"a:0", "b:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_engine();
  ASSERT_TRUE(activate(true));
  auto first = focus_where([](const EngineFocus& f) { return f.has_text_focus; });
  ASSERT_TRUE(first);
  auto signals = subscribe_to("FocusChanged");
  EXPECT_EQ(preedit(first->context_id, "pending"), "ok");
  ASSERT_TRUE(app.wait_for_preedit("a", "pending"));

  ASSERT_TRUE(app.focus("b"));
  // A FocusChanged signal names the new field.
  std::optional<EngineFocus> moved;
  for (int i = 0; i < 20 && !moved; ++i) {
    auto next = run(client::poll_focus_changed(client_, signals), 5s);
    if (!next || !*next) break;
    if ((*next)->has_text_focus && (*next)->context_id != first->context_id) moved = **next;
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->client, "gtk3-im:ime-test-app.py");
  EXPECT_EQ(commit(first->context_id, "late words"), "focus-changed");
  EXPECT_EQ(preedit(first->context_id, "late"), "focus-changed");
  EXPECT_EQ(commit(moved->context_id, "second field"), "ok");
  EXPECT_TRUE(app.wait_for_text("b", "second field"));
  EXPECT_EQ(app.text("a"), "");
  EXPECT_EQ(app.preedit("a"), "");
}

// The field focused when a freshly started engine is first activated is known
// with its application as soon as the activation is answered, and the field
// keeps what the user typed before.
TEST_F(EngineTest, TheFirstFocusAfterAStartNamesItsApplication) {
  if (!desktop_.set_global_engine("xkb:us::eng")) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  testing::TestApp app({"a:0", "b:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_engine();
  ASSERT_TRUE(activate(true));
  auto focus = run(client::get_focus(client_));
  ASSERT_TRUE(focus && focus->ok());
  EXPECT_TRUE(focus->value().has_text_focus);
  EXPECT_EQ(focus->value().client, "gtk3-im:ime-test-app.py");
  EXPECT_EQ(commit(focus->value().context_id, "first words"), "ok");
  EXPECT_TRUE(app.wait_for_text("a", "first words")) << app.text("a");
  EXPECT_TRUE(activate(false));
  EXPECT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }));
}

TEST_F(EngineTest, PasswordAndPinFieldsAreRefusedTerminalsReported) {
  testing::TestApp app({"a:0", "pw:8", "pin:9", "term:10"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_engine();
  ASSERT_TRUE(activate(true));
  ASSERT_TRUE(focus_where([](const EngineFocus& f) { return f.has_text_focus; }));
  for (const auto& [field, purpose] : {std::pair<std::string, std::uint32_t>{"pw", 8}, {"pin", 9}}) {
    ASSERT_TRUE(app.focus(field));
    auto focus = focus_where([&](const EngineFocus& f) { return f.has_text_focus && f.purpose == purpose; });
    ASSERT_TRUE(focus) << field;
    EXPECT_EQ(preedit(focus->context_id, "hunter2"), "refused-password");
    EXPECT_EQ(commit(focus->context_id, "hunter2"), "refused-password");
  }
  ASSERT_TRUE(app.focus("term"));
  auto terminal = focus_where([](const EngineFocus& f) { return f.has_text_focus && f.purpose == 10; });
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->client, "gtk3-im:ime-test-app.py");
  EXPECT_EQ(commit(terminal->context_id, "ls -l"), "ok");
  EXPECT_TRUE(app.wait_for_text("term", "ls -l"));
  EXPECT_EQ(app.text("pw"), "");
  EXPECT_EQ(app.text("pin"), "");
  for (const char* field : {"pw", "pin"}) {
    for (const auto& shown : app.preedit_history(field)) EXPECT_EQ(shown, "") << field;
  }
}

// Each activation makes IBus create a new engine instance, whose first focus-in
// names no context: the password purpose reaches it while it still looks the
// context up. Whatever the timing, nothing may be shown or typed there.
TEST_F(EngineTest, APasswordFieldFocusedBeforeEachActivationGetsNothing) {
  if (!desktop_.set_global_engine("xkb:us::eng")) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  testing::TestApp app({"pw:8", "a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("pw"));
  start_engine();
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(activate(true));
    // As the sink does at a dictation's start: ask for the focus, then write to it.
    auto focus = run(client::get_focus(client_));
    ASSERT_TRUE(focus && focus->ok());
    EXPECT_EQ(focus->value().purpose, 8u);
    EXPECT_NE(preedit(focus->value().context_id, "hunter2"), "ok");
    EXPECT_NE(commit(focus->value().context_id, "hunter2"), "ok");
    ASSERT_TRUE(activate(false));
    ASSERT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }));
  }
  // Whatever was sent would have reached the window by now.
  ASSERT_TRUE(app.focus("a"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.text("pw"), "");
  for (const auto& shown : app.preedit_history("pw")) EXPECT_EQ(shown, "");
}

// A field never focused before: its purpose is known from the first answer
// on; a field that turns into a password field loses the preedit at once.
TEST_F(EngineTest, APurposeIsKnownFromTheFirstFocusAndAPasswordTurnWithdrawsThePreedit) {
  testing::TestApp app({"a:0", "p1:8", "p2:9", "p3:8", "p4:9", "b:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_engine();
  ASSERT_TRUE(activate(true));
  auto last = focus_where([](const EngineFocus& f) { return f.has_text_focus; });
  ASSERT_TRUE(last);
  for (const auto& [field, purpose] : {std::pair<std::string, std::uint32_t>{"p1", 8}, {"p2", 9}, {"p3", 8}, {"p4", 9}}) {
    app.send("focus " + field);
    // On the way GTK focuses its own stand-in context; once the focus rests
    // on the new field, every answer that named it carried its purpose.
    std::vector<EngineFocus> seen;
    const auto rests = [&](const EngineFocus& f) {
      seen.push_back(f);
      const std::size_t n = seen.size();
      return f.context_id != last->context_id && n >= 3 && seen[n - 2] == f && seen[n - 3] == f;
    };
    auto moved = focus_where(rests);
    ASSERT_TRUE(moved) << field;
    for (const auto& answer : seen) {
      if (answer.context_id == moved->context_id) {
        EXPECT_EQ(answer.purpose, purpose) << field;
      }
    }
    EXPECT_EQ(commit(moved->context_id, "hunter2"), "refused-password") << field;
    last = moved;
  }

  ASSERT_TRUE(app.focus("b"));
  auto plain = focus_where([](const EngineFocus& f) { return f.has_text_focus && f.purpose == 0; });
  ASSERT_TRUE(plain);
  EXPECT_EQ(preedit(plain->context_id, "still open"), "ok");
  ASSERT_TRUE(app.wait_for_preedit("b", "still open"));
  app.send("purpose b 8");
  EXPECT_TRUE(app.wait_for_preedit("b", ""));
  EXPECT_TRUE(focus_where([](const EngineFocus& f) { return f.purpose == 8; }));
  EXPECT_EQ(preedit(plain->context_id, "more"), "refused-password");
  EXPECT_EQ(commit(plain->context_id, "more"), "refused-password");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.text("b"), "");
  for (const char* field : {"p1", "p2", "p3", "p4"}) {
    EXPECT_EQ(app.text(field), "") << field;
    for (const auto& shown : app.preedit_history(field)) EXPECT_EQ(shown, "") << field;
  }
}

TEST_F(EngineTest, ActivationSwitchesTheGlobalEngineAndGivesItBack) {
  if (!desktop_.set_global_engine("xkb:us::eng")) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  testing::TestApp app({"a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_engine();

  // Not active: nothing is typed.
  auto idle = run(client::get_focus(client_));
  EXPECT_EQ(commit(idle->value().context_id, "x"), "not-active");

  ASSERT_TRUE(activate(true));
  EXPECT_EQ(desktop_.global_engine(), "quorvane");
  auto status = run(client::get_status(client_));
  ASSERT_TRUE(status && status->ok());
  EXPECT_TRUE(status->value().active);
  EXPECT_EQ(status->value().global_engine, "quorvane");
  EXPECT_EQ(status->value().previous_engine, "xkb:us::eng");
  EXPECT_EQ(status->value().pid, supervisor_->status().borrow().pid);

  ASSERT_TRUE(activate(false));
  EXPECT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }));

  // Active again, then the quit path: stop the engine, restore the engine before it.
  ASSERT_TRUE(activate(true));
  EXPECT_EQ(desktop_.global_engine(), "quorvane");
  auto previous = run(client::get_status(client_))->value().previous_engine;
  EXPECT_EQ(previous, "xkb:us::eng");
  auto stopped = run(
      [](supervisor::Supervisor s) -> Task<bool> {
        co_await supervisor::stop(std::move(s));
        co_return true;
      }(std::move(*supervisor_)),
      10s);
  supervisor_.reset();
  ASSERT_TRUE(stopped);
  auto restored = run(supervisor::restore_previous_engine(previous), 30s);
  EXPECT_TRUE(restored && *restored);
  EXPECT_EQ(desktop_.global_engine(), "xkb:us::eng");
}

// IBus drops the global engine when an engine of ours is killed, also an idle
// one. The engine restarted with no dictation running gives the user's back.
TEST_F(EngineTest, AKilledIdleEngineHasTheUsersEngineBackWithinTwoSeconds) {
  if (!desktop_.set_global_engine("xkb:us::eng")) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  testing::TestApp app({"a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  auto user_engine = std::make_shared<supervisor::UserEngine>();
  start_engine(/*verbose=*/false, user_engine);
  // An engine that has run for more than 2 s is restarted after 200 ms.
  const auto old_enough = std::chrono::steady_clock::now() + 2100ms;
  // A dictation, ended: the user's engine is back and the program knows it.
  ASSERT_TRUE(activate(true));
  ASSERT_TRUE(activate(false));
  ASSERT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }));
  user_engine->note(run(client::get_status(client_))->value().previous_engine);
  ASSERT_EQ(user_engine->name(), "xkb:us::eng");

  auto status = supervisor_->status();
  const auto first = status.borrow().pid;
  std::this_thread::sleep_until(old_enough);
  const auto restarted = [&] {
    auto now = status.borrow();
    return now.kind == SupervisorStatus::Kind::Running && now.pid != first;
  };
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  // A new Python process starts as fast as the machine lets it, so the 2 s
  // count from the new engine answering. Without the give-back no engine is
  // set for good.
  const auto serving = [&] {
    auto answer = run(client::get_status(client_));
    return answer && answer->ok() && answer->value().pid != first;
  };
  ASSERT_TRUE(eventually(restarted, 30s));
  ASSERT_TRUE(eventually(serving, 30s));
  EXPECT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }, 2s))
      << "global engine: " << desktop_.global_engine();
  // It stays the user's, and the next dictation still switches to ours.
  EXPECT_EQ(desktop_.global_engine(), "xkb:us::eng");
  ASSERT_TRUE(activate(true));
  EXPECT_EQ(desktop_.global_engine(), "quorvane");
}

// IBus takes up a new engine instance with calls the engine must answer; an
// engine that ended in between (as when its parent is killed mid-dictation)
// took ibus-daemon down with it.
TEST_F(EngineTest, AnEngineLeavingAsItHandsOutAnInstanceLeavesIbusRunning) {
  if (!desktop_.set_global_engine("xkb:us::eng")) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  testing::TestApp app({"a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  testing_support::ScopedEnv real("QUORVANE_TEST_REAL_ENGINE", engine_script().c_str());
  start_engine(/*verbose=*/false, nullptr, testing::helper("leaving-engine.py"));

  // IBus answers the switch once it is done with the instance.
  desktop_.set_global_engine("quorvane");
  const auto engines = testing::run_program({"ibus", "list-engine"});
  EXPECT_TRUE(engines && engines->find("xkb:us::eng") != std::string::npos) << "ibus-daemon is gone";
}

// Nobody reads the give-back run's output once the program is gone: a
// failure goes to the program's log as well.
TEST_F(EngineTest, AGiveBackThatFailsSaysSoInTheProgramsLog) {
  ASSERT_EQ(desktop_.global_engine(), "");  // a new daemon has none: the give-back tries
  testing_support::TempDir dir;
  testing_support::ScopedEnv log_file("QUORVANE_IME_LOG_FILE", (dir / "quorvane.log").c_str());
  const auto address = testing::run_program({"ibus", "address"});
  ASSERT_TRUE(address);
  EXPECT_FALSE(testing::run_program({"/usr/bin/python3", "-I", engine_script().string(), "--give-back",
                                     "no-such:engine", ":1.4242", *address}));
  const std::string log = testing_support::read_file(dir / "quorvane.log");
  EXPECT_NE(log.find(" WARN  quorvane_ime::engine: could not give no-such:engine back"), std::string::npos) << log;
}

// Each dictation makes a few dozen calls; an answered call must not stay in
// memory (it did: about 2 KB a call, 27 KB a dictation, never given back).
TEST_F(EngineTest, AnsweredCallsAreLetGo) {
  start_engine();
  const auto pid = supervisor_->status().borrow().pid;
  const auto resident_kb = [&] {
    std::istringstream status(testing_support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const auto calls = [&](int n) {
    auto answered = run(
        [](ImeClient c, int n) -> Task<int> {
          int ok = 0;
          for (int i = 0; i < n; ++i) ok += (co_await client::get_focus(c)).ok() ? 1 : 0;
          co_return ok;
        }(client_, n),
        120s);
    ASSERT_TRUE(answered);
    ASSERT_EQ(*answered, n);
  };
  calls(300);  // the engine's own first allocations
  const long before = resident_kb();
  calls(3000);
  const long grown = resident_kb() - before;
  // Kept, 3000 calls held more than 5 MB.
  EXPECT_LT(grown, 1500) << "grew " << grown << " KB over 3000 calls";
}

TEST_F(EngineTest, ASecondEngineExitsWithCodeTwo) {
  start_engine();
  auto pid = supervisor_->status().borrow().pid;
  gint status = 0;
  std::string command = "/usr/bin/python3 -I " + engine_script().string();
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);

  // A second supervisor sees the other instance.
  supervisor::ImeEngineLaunch launch;
  launch.engine_script = engine_script();
  auto second = run(supervisor::start(launch), 30s);
  ASSERT_TRUE(second && second->ok());
  auto receiver = second->value().status();
  EXPECT_TRUE(eventually([&] { return receiver.closed(); }, 20s));
  EXPECT_EQ(receiver.borrow(), SupervisorStatus::external_instance());
  EXPECT_EQ(supervisor_->status().borrow(), SupervisorStatus::running(pid));
}

TEST_F(EngineTest, AnIbusRestartEndsTheEngineWithFourAndItIsRestarted) {
  testing_support::LogCapture logs;
  start_engine();
  const auto first = supervisor_->status().borrow().pid;
  desktop_.stop_ibus();
  desktop_.start_ibus();
  auto status = supervisor_->status();
  EXPECT_TRUE(eventually([&] {
    auto lines = logs.messages("quorvane_ime::supervisor");
    return !lines.empty() && lines.front().rfind("ibus-daemon restarted; restarting in ", 0) == 0;
  }, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        auto now = status.borrow();
        return now.kind == SupervisorStatus::Kind::Running && now.pid != first;
      },
      30s));
  // The new engine serves the new daemon.
  testing::TestApp app({"a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  ASSERT_TRUE(run(client::wait_for_owner(client_, 15s), 20s)->ok());
  ASSERT_TRUE(activate(true));
  auto focus = focus_where([](const EngineFocus& f) { return f.has_text_focus; });
  ASSERT_TRUE(focus);
  EXPECT_EQ(commit(focus->context_id, "after the restart"), "ok");
  EXPECT_TRUE(app.wait_for_text("a", "after the restart"));
}

TEST_F(EngineTest, OnlyTheStartingProcessIsAnsweredAndHearsSignals) {
  testing::TestApp app({"a:0", "b:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_engine();
  ASSERT_TRUE(activate(true));
  auto focus = focus_where([](const EngineFocus& f) { return f.has_text_focus; });
  ASSERT_TRUE(focus);

  // Another process may neither type nor read the focus.
  for (const char* call : {"com.quorvane.Ime1.GetFocus", "com.quorvane.Ime1.GetStatus"}) {
    gchar* err = nullptr;
    gint status = 0;
    std::string command = std::string("gdbus call --session --dest com.quorvane.Ime --object-path /com/quorvane/Ime "
                                      "--method ") + call;
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, &err, &status, nullptr));
    EXPECT_NE(status, 0);
    EXPECT_NE(std::string(err ? err : "").find("AccessDenied"), std::string::npos) << (err ? err : "");
    g_free(err);
  }
  std::string commit_call = "gdbus call --session --dest com.quorvane.Ime --object-path /com/quorvane/Ime --method "
                            "com.quorvane.Ime1.CommitFor '" + focus->context_id + "' injected 1";
  ASSERT_TRUE(g_spawn_command_line_sync(commit_call.c_str(), nullptr, nullptr, nullptr, nullptr));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.text("a"), "");

  // Focus signals reach the client, not a listener in another process.
  process::Command watch;
  watch.argv = {"gdbus", "monitor", "--session", "--dest", "com.quorvane.Ime"};
  watch.out = process::Stream::Pipe;
  auto monitor = process::Child::spawn(watch);
  ASSERT_TRUE(monitor.ok());
  std::mutex seen_mutex;
  std::string seen;
  std::thread reader([&, out = GRef<GInputStream>::share(monitor.value().stdout_pipe())] {
    char buffer[4096];
    for (gssize got; (got = g_input_stream_read(out.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0;) {
      std::lock_guard lock(seen_mutex);
      seen.append(buffer, static_cast<std::size_t>(got));
    }
  });
  auto monitor_output = [&] {
    std::lock_guard lock(seen_mutex);
    return seen;
  };
  // It reports the name's owner once it listens.
  EXPECT_TRUE(eventually([&] { return monitor_output().find("is owned by") != std::string::npos; }));
  auto signals = subscribe_to("FocusChanged");
  ASSERT_TRUE(app.focus("b"));
  auto heard = run(client::poll_focus_changed(client_, signals), 5s);
  EXPECT_TRUE(heard && *heard);
  std::this_thread::sleep_for(300ms);  // a signal sent to everyone would have reached the monitor by now
  monitor.value().kill();
  reader.join();
  EXPECT_EQ(monitor_output().find("FocusChanged"), std::string::npos) << monitor_output();
}

TEST_F(EngineTest, TheEngineEndsWhenItsParentDies) {
  // The engine's parent is a shell that ends after a second.
  std::string script = "/usr/bin/python3 -I " + engine_script().string() + " >/dev/null 2>&1 & echo $!; exec sleep 1";
  gchar* out = nullptr;
  gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), script.data(), nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, nullptr, nullptr));
  const pid_t engine = std::atoi(out);
  g_free(out);
  ASSERT_GT(engine, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }, 10s)) << "engine " << engine << " outlived its parent";
  // The bus name is free for the next start.
  GDBusConnection* connection = testing::connect_blocking(desktop_.bus_address());
  EXPECT_TRUE(eventually([&] { return !testing::wait_for_name(connection, "com.quorvane.Ime", 10ms); }));
  g_object_unref(connection);
}

}  // namespace
}  // namespace ime
