#pragma once
// An application state over a real controller with fake engine, sink and
// host, for the shortcut tests and the benchmark; events are recorded.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/fakes.h"
#include "app/lib/app-state.h"

namespace shortcuts::testing {

struct TestApp {
  std::shared_ptr<controller::fakes::FakeEngine> engine = std::make_shared<controller::fakes::FakeEngine>();
  std::shared_ptr<controller::fakes::FakeSink> sink = std::make_shared<controller::fakes::FakeSink>();
  std::shared_ptr<controller::fakes::FakeHost> host = std::make_shared<controller::fakes::FakeHost>();
  std::shared_ptr<lib::AppState> state = std::make_shared<lib::AppState>();
  lib::App app;

  std::mutex mutex;
  std::vector<nlohmann::ordered_json> shortcut_events;

  TestApp() {
    state->controller = controller::create(engine, sink, host, controller::ControllerTimings{});
    sink->set_injects(true);
    engine->finish_on_stop("");
    app = lib::App{state, [this](std::string_view name, const nlohmann::ordered_json& payload) {
                     if (name != "quorvane://shortcut") return;
                     std::lock_guard lock(mutex);
                     shortcut_events.push_back(payload);
                   }};
  }
  ~TestApp() {
    controller::stop_dictation(state->controller);
    engine->close_all();
    controller::fakes::eventually([&] { return !controller::is_session_active(state->controller); });
  }

  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mutex);
    return shortcut_events;
  }
  bool active() { return controller::is_session_active(state->controller); }
};

}  // namespace shortcuts::testing
