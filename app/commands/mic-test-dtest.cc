// The microphone test through a real web view: a page starts it, and the
// test ends when that page's window is destroyed, not when another one is.
#include <gtest/gtest.h>

#include <map>

#include "app/commands/commands.h"
#include "app/context/assets-test-support.h"
#include "app/lib/app-test-support.h"
#include "app/shell/shell.h"
#include "tests/support/desktop-session.h"
#include "tests/support/main-loop.h"
#include "tests/support/test-support.h"

namespace {

using nlohmann::json;
using testing_support::pump_until;

// The settings page starts the test and says how the command answered; the
// others only say that they are there.
constexpr const char* kScript = R"JS(
const ipc = (cmd, args) => window.webkit.messageHandlers.quorvane.postMessage({cmd, args: args || {}});
(async () => {
  const start = window.__QUORVANE_WINDOW__.label === 'settings';
  const answer = start ? await ipc('mic_test', {on: true}) : 'there';
  await ipc('report', {answer});
})();
)JS";

TEST(MicTestDesktopTest, EndsWithTheWindowThatStartedIt) {
  testing_support::shared_desktop();
  lib::testing::AppOptions options;
  options.services = false;
  lib::testing::AppOverFakes fakes(options);
  testing_support::ScopedEnv config_home("XDG_CONFIG_HOME", fakes.path("config").c_str());
  const lib::App& app = fakes.app;
  const std::shared_ptr<lib::AppState>& state = fakes.state;
  // The tray's model label reads it on every state change.
  state->models = std::make_shared<models::ModelStore>(fakes.path("models"));
  lib::register_app(app);

  shell::Config config;
  config.asset = assets::testing::table_assets({
      {"/index.html", "<!doctype html><html><head><script src=\"/app.js\"></script></head><body></body></html>"},
      {"/app.js", kScript},
  });
  shell::Shell shell(config);
  ASSERT_TRUE(shell.open_display().ok());

  std::map<std::string, json> answers;
  shell.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    if (call.command == "report") {
      answers[call.label] = call.args["answer"];
      reply(nlohmann::ordered_json(nullptr));
      return true;
    }
    return commands::dispatch_command(std::move(call), std::move(reply));
  });
  // As start-up wires it.
  shell.set_window_destroyed_handler(&commands::window_destroyed);

  shell::WindowOptions window;
  window.width = 300;
  window.height = 200;
  auto open = [&](const char* label) {
    window.label = window.title = label;
    return shell.open_window(window).ok();
  };
  ASSERT_TRUE(open("settings"));
  ASSERT_TRUE(pump_until([&] { return answers.count("settings") > 0; })) << "the settings page did not answer";
  EXPECT_EQ(answers["settings"], (json{{"ok", nullptr}}));
  ASSERT_TRUE(controller::status(state->controller).mic_test);

  // Another window comes and goes.
  ASSERT_TRUE(open("onboarding"));
  ASSERT_TRUE(pump_until([&] { return answers.count("onboarding") > 0; })) << "the onboarding page did not answer";
  shell.close_window("onboarding");
  EXPECT_TRUE(controller::status(state->controller).mic_test);

  shell.close_window("settings");
  EXPECT_FALSE(controller::status(state->controller).mic_test);
}

}  // namespace
