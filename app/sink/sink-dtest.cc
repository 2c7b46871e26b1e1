// The text sink on a real desktop: Xvfb, a private bus, ibus-daemon, the
// engine program and a GTK window, driven through the controller's interface.
#include "app/sink/sink.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "ime/testing/desktop.h"
#include "tests/support/log-capture.h"

namespace sink {
namespace {

using namespace std::chrono_literals;
using controller::DeliveryOutcome;
using controller::FocusInfo;
using ime::testing::eventually;
using testing_support::ScopedEnv;

class SinkDesktopTest : public ::testing::Test {
 protected:
  SinkDesktopTest()
      : engine_env_("QUORVANE_IME_ENGINE", (testing_support::binary_dir() / "quorvane-ibus-engine.py").c_str()),
        python_env_("QUORVANE_PYTHON", nullptr) {}

  void TearDown() override {
    if (sink_) shutdown(sink_);
    sink_ = {};
  }

  void start_sink() {
    sink_ = start();
    set_on_change(sink_, [this] { ++changes_; });
    ASSERT_TRUE(eventually([&] { return injects(sink_); }, 30s)) << diagnostics(sink_).message;
  }

  // The focus once a text field with this purpose has it.
  std::optional<FocusInfo> field_focus(std::uint32_t purpose = 0) {
    std::optional<FocusInfo> found;
    eventually([&] {
      FocusInfo now = focus(sink_);
      if (now.has_text_focus && now.purpose == purpose && !now.context_id.empty()) found = now;
      return found.has_value();
    });
    return found;
  }

  // The user's engine is xkb:us::eng and a window with the field "a" has the
  // focus; false when IBus has no such engine here.
  bool users_engine_and_window() {
    if (!desktop_.set_global_engine("xkb:us::eng")) return false;
    app_ = std::make_unique<ime::testing::TestApp>(std::vector<std::string>{"a:0"});
    return app_->ready() && app_->focus_window("a");
  }

  // Quits the sink: IBus's global engine is `engine` again afterwards.
  void shut_down_restoring(const std::string& engine) {
    testing_support::LogCapture logs;
    shutdown(sink_);
    EXPECT_EQ(desktop_.global_engine(), engine);
    EXPECT_TRUE(logs.contains("quorvane_lib::sink", "IBus engine " + engine + " restored: true"));
    sink_ = {};
  }

  ime::testing::Desktop desktop_;
  std::unique_ptr<ime::testing::TestApp> app_;
  ScopedEnv engine_env_, python_env_;
  ImeSink sink_;
  std::atomic<int> changes_{0};
};

TEST_F(SinkDesktopTest, TypesShowsPreeditAndFollowsTheFocus) {
  ime::testing::TestApp app({"a:0", "b:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_sink();
  set_active(sink_, true);
  auto target = field_focus();
  ASSERT_TRUE(target);

  const std::string words = "Grüße aus Zürich, 東京 🎤 ";
  EXPECT_EQ(commit(sink_, *target, words).outcome, DeliveryOutcome::Ok);
  EXPECT_TRUE(app.wait_for_text("a", words)) << app.text("a");
  EXPECT_EQ(preedit(sink_, *target, "und dann"), DeliveryOutcome::Ok);
  EXPECT_TRUE(app.wait_for_preedit("a", "und dann"));
  EXPECT_EQ(clear_preedit(sink_, *target), DeliveryOutcome::Ok);
  EXPECT_TRUE(app.wait_for_preedit("a", ""));

  // The focus moves: the controller hears of it and the old target is refused.
  const int before = changes_;
  ASSERT_TRUE(app.focus("b"));
  EXPECT_TRUE(eventually([&] { return changes_ > before; }));
  auto moved = field_focus();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->context_id, target->context_id);
  EXPECT_EQ(moved->client, "gtk3-im:ime-test-app.py");
  EXPECT_EQ(commit(sink_, *target, "late").outcome, DeliveryOutcome::Paused);
  EXPECT_EQ(commit(sink_, *moved, "here").outcome, DeliveryOutcome::Ok);
  EXPECT_TRUE(app.wait_for_text("b", "here"));
  EXPECT_EQ(app.text("a"), words);
}

TEST_F(SinkDesktopTest, PasswordFieldsAreRefusedAndTerminalsRecognised) {
  ime::testing::TestApp app({"a:0", "pw:8", "term:10"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_sink();
  set_active(sink_, true);
  ASSERT_TRUE(field_focus());
  ASSERT_TRUE(app.focus("pw"));
  auto password = field_focus(8);
  ASSERT_TRUE(password);
  EXPECT_EQ(commit(sink_, *password, "hunter2").outcome, DeliveryOutcome::Refused);
  EXPECT_EQ(preedit(sink_, *password, "hunter2"), DeliveryOutcome::Refused);
  ASSERT_TRUE(app.focus("term"));
  auto terminal = field_focus(10);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(commit(sink_, *terminal, "make test").outcome, DeliveryOutcome::Ok);
  EXPECT_TRUE(app.wait_for_text("term", "make test"));
  EXPECT_EQ(app.text("pw"), "");
  for (const auto& shown : app.preedit_history("pw")) EXPECT_EQ(shown, "");
}

TEST_F(SinkDesktopTest, TheUsersEngineComesBackAfterDictationAndAtQuit) {
  if (!users_engine_and_window()) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  start_sink();
  set_active(sink_, true);
  EXPECT_TRUE(eventually([&] { return desktop_.global_engine() == "quorvane"; }));
  EXPECT_TRUE(eventually([&] { return diagnostics(sink_).active; }));
  set_active(sink_, false);
  EXPECT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }));

  set_active(sink_, true);
  EXPECT_TRUE(eventually([&] { return desktop_.global_engine() == "quorvane"; }));
  testing_support::LogCapture logs;
  shutdown(sink_);
  EXPECT_EQ(desktop_.global_engine(), "xkb:us::eng");
  EXPECT_TRUE(logs.contains("quorvane_lib::sink", "IBus engine xkb:us::eng restored: true"));
  EXPECT_EQ(diagnostics(sink_).engine, "not started");
  sink_ = {};
}

// IBus clears the global engine when a component registered at run time
// leaves, whether or not its engine was ever used.
TEST_F(SinkDesktopTest, TheUsersEngineComesBackAtQuitWithoutAnyDictation) {
  if (!users_engine_and_window()) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  start_sink();
  ASSERT_TRUE(eventually([&] { return diagnostics(sink_).global_engine == "xkb:us::eng"; }));
  shut_down_restoring("xkb:us::eng");
}

// While text waits to be put somewhere the program's engine stays wanted; the
// user switching to another engine meanwhile is not undone, and quit keeps it.
TEST_F(SinkDesktopTest, AUsersSwitchOfEngineStandsAndQuitKeepsIt) {
  if (!users_engine_and_window()) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  start_sink();
  set_active(sink_, true);
  ASSERT_TRUE(eventually([&] { return diagnostics(sink_).active; }));
  ASSERT_TRUE(desktop_.set_global_engine("xkb:fr::fra")) << "IBus has no xkb:fr::fra engine here";
  EXPECT_TRUE(eventually([&] { return !diagnostics(sink_).active; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(desktop_.global_engine(), "xkb:fr::fra");
  shut_down_restoring("xkb:fr::fra");
}

// A quit that comes while an activation is still under way: the engine leaves
// only once every request is answered, IBus survives and the user's engine
// comes back.
TEST_F(SinkDesktopTest, QuitRightAfterActivationLeavesNothingPending) {
  if (!users_engine_and_window()) GTEST_SKIP() << "IBus has no xkb:us::eng engine here";
  const pid_t daemon = static_cast<pid_t>(desktop_.ibus_pid());
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_sink();
    testing_support::LogCapture logs;
    set_active(sink_, true);
    // From before the engine is asked to well into its switch.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * round));
    shutdown(sink_);
    sink_ = {};
    EXPECT_EQ(::kill(daemon, 0), 0) << "ibus-daemon is gone";
    ASSERT_TRUE(eventually([&] { return desktop_.global_engine() == "xkb:us::eng"; }, 3s))
        << desktop_.global_engine();
    for (const auto& record : logs.records()) {
      EXPECT_NE(record.level, core::log::Level::Warn) << record.target << ": " << record.message;
    }
  }
}

// The engine process now serving, from the sink's diagnostics; 0 when none runs.
pid_t serving_engine(const ImeSink& sink) {
  const std::string line = diagnostics(sink).engine;
  const std::string prefix = "running (pid ";
  if (line.rfind(prefix, 0) != 0) return 0;
  return static_cast<pid_t>(std::stoi(line.substr(prefix.size())));
}

// A focus names the ibus-daemon it was read through: a restarted engine
// process reads it through the same one, a restarted IBus is another, which
// may give the field's old path to any program.
TEST_F(SinkDesktopTest, TheFocusNamesTheIbusDaemonItCameThrough) {
  ime::testing::TestApp app({"a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_sink();
  set_active(sink_, true);
  const auto first = field_focus();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->daemon.empty());

  // The focus told by the engine process after `before`, once it has one.
  const auto told_after = [&](pid_t before) {
    std::optional<FocusInfo> found;
    EXPECT_TRUE(eventually(
        [&] {
          const pid_t now = serving_engine(sink_);
          if (now == 0 || now == before) return false;
          const FocusInfo focus = sink::focus(sink_);
          if (focus.has_text_focus && focus.engine == static_cast<std::uint32_t>(now)) found = focus;
          return found.has_value();
        },
        30s))
        << diagnostics(sink_).engine;
    return found;
  };

  const pid_t killed = serving_engine(sink_);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(app.focus_window("a"));
  const auto restarted = told_after(killed);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->daemon, first->daemon);
  EXPECT_EQ(restarted->context_id, first->context_id);

  const pid_t before_ibus = serving_engine(sink_);
  desktop_.stop_ibus();
  desktop_.start_ibus();
  ASSERT_TRUE(app.focus_window("a"));
  const auto new_ibus = told_after(before_ibus);
  ASSERT_TRUE(new_ibus);
  EXPECT_FALSE(new_ibus->daemon.empty());
  EXPECT_NE(new_ibus->daemon, first->daemon);
}

// What the sink logged, a line each, for a failure's message.
std::string logged(const testing_support::LogCapture& logs) {
  std::string lines;
  for (const auto& record : logs.records()) lines += record.target + ": " + record.message + "\n";
  return lines;
}

TEST_F(SinkDesktopTest, TypingResumesAfterIbusRestarts) {
  ime::testing::TestApp app({"a:0"});
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.focus_window("a"));
  start_sink();
  set_active(sink_, true);
  ASSERT_TRUE(field_focus());
  const std::string first = diagnostics(sink_).engine;

  desktop_.stop_ibus();
  desktop_.start_ibus();
  EXPECT_TRUE(eventually(
      [&] {
        auto engine = diagnostics(sink_).engine;
        return engine != first && engine.rfind("running (pid ", 0) == 0;
      },
      30s));
  // The restarted engine is not active yet: the first writes are paused and
  // ask for activation, until one goes through.
  ASSERT_TRUE(app.focus_window("a"));
  testing_support::LogCapture logs;
  std::string last = "no field had the focus";
  EXPECT_TRUE(eventually(
      [&] {
        auto target = focus(sink_);
        if (!target.has_text_focus) return false;
        const DeliveryOutcome outcome = commit(sink_, target, "again").outcome;
        last = "the last write's outcome was " + std::to_string(static_cast<int>(outcome));
        return outcome == DeliveryOutcome::Ok;
      },
      30s))
      << last << "; engine " << diagnostics(sink_).engine << "\n" << logged(logs);
  EXPECT_TRUE(app.wait_for_text("a", "again"));
  EXPECT_EQ(describe(sink_), "ibus");
}

}  // namespace
}  // namespace sink
