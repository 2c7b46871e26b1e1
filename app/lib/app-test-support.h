#pragma once
// The application state as set-up builds it, over a real controller whose
// engine and sink (and, if asked, host) are fakes: for the tests and
// benchmarks of what reaches the application through lib::App. Every event
// sent to the pages is recorded.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller/fakes.h"
#include "app/engine/test-support.h"
#include "app/lib/app-state.h"
#include "app/lib/dictation-host.h"
#include "tests/support/test-support.h"

namespace lib::testing {

struct AppOptions {
  // Settings, history, models, speech engine, voice recorder and text sink in
  // a temporary home; without them the state holds only the controller, and
  // the environment is left alone.
  bool services = true;
  // The models folder links the generated test models; otherwise it is empty.
  bool generated_models = false;
  // The application's own host (history, events, clipboard); otherwise
  // `host`, a fake that records what it is told.
  bool app_host = true;
  controller::ControllerTimings timings;
};

class AppOverFakes {
 public:
  explicit AppOverFakes(AppOptions options = {}) {
    if (options.services) {
      home_.emplace(dir);
      if (options.generated_models) models_.emplace();
      state->models = std::make_shared<models::ModelStore>(models_ ? models_->path() : dir / "models");
      state->voice = std::make_shared<voice::VoiceRecorder>();
      state->engine = engine::create(state->models->models_dir);
      state->history = settings::history::load_history(dir / "data/quorvane/history.jsonl", 20);
      state->sink = sink::start();
      // The sink reads the environment on its own threads while it comes up,
      // and tests change the environment: glibc's setenv is safe beside them
      // only once the sink has settled.
      testing_support::eventually([&] { return sink::typing(state->sink) != status::SinkTyping::Starting; });
    }
    // The controller's threads may outlive the fixture: they keep the record alive.
    app = App{state, [recorded = recorded_](std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(recorded->mutex);
                recorded->events.push_back({std::string(name), payload});
              }};
    std::shared_ptr<controller::ControllerHost> controller_host;
    if (options.app_host) {
      controller_host = std::make_shared<Host>(app);
    } else {
      host = std::make_shared<controller::fakes::FakeHost>();
      controller_host = host;
    }
    state->controller = controller::create(engine, sink, controller_host, options.timings);
  }
  // A dictation left running ends before the state goes.
  ~AppOverFakes() {
    controller::stop_dictation(state->controller);
    engine->close_all();
    controller::fakes::eventually([&] { return !active(); });
    // The last handle stops the sink's threads before the environment is put back.
    state->sink = {};
  }
  AppOverFakes(const AppOverFakes&) = delete;
  AppOverFakes& operator=(const AppOverFakes&) = delete;

  std::filesystem::path path(std::string_view name) const { return dir / name; }

  // The payloads of the events of this name, oldest first.
  std::vector<nlohmann::ordered_json> events(std::string_view name) {
    std::lock_guard lock(recorded_->mutex);
    std::vector<nlohmann::ordered_json> out;
    for (const Event& event : recorded_->events) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(recorded_->mutex);
    recorded_->events.clear();
  }
  std::size_t event_count() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events.size();
  }
  bool active() { return controller::is_session_active(state->controller); }

  testing_support::TempDir dir;

 private:
  // HOME and the XDG folders inside the fixture's folder.
  struct Home {
    explicit Home(const testing_support::TempDir& dir)
        : home("HOME", dir.path().c_str()),
          config("XDG_CONFIG_HOME", (dir / "config").c_str()),
          data("XDG_DATA_HOME", (dir / "data").c_str()),
          state("XDG_STATE_HOME", (dir / "state").c_str()),
          runtime("XDG_RUNTIME_DIR", (dir / "run").c_str()) {
      std::filesystem::create_directories(dir / "run");
    }
    testing_support::ScopedEnv home, config, data, state, runtime;
  };
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  struct Recorded {
    std::mutex mutex;
    std::vector<Event> events;
  };
  std::optional<Home> home_;
  std::optional<engine_testing::ModelsDir> models_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();

 public:
  // The controller's engine and sink, so a dictation runs without a
  // microphone or a text field.
  std::shared_ptr<controller::fakes::FakeEngine> engine = std::make_shared<controller::fakes::FakeEngine>();
  std::shared_ptr<controller::fakes::FakeSink> sink = std::make_shared<controller::fakes::FakeSink>();
  // Set when the options ask for the fake host.
  std::shared_ptr<controller::fakes::FakeHost> host;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  App app;
};

}  // namespace lib::testing
