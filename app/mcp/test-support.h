#pragma once
// The control socket's and the handler's tests: a real application state
// (settings, history, models directory with the generated models, engine on
// them, controller with fake sink) in a temporary home, and a raw socket
// client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/controller/fakes.h"
#include "app/engine/test-support.h"
#include "app/lib/app-state.h"
#include "app/lib/dictation-host.h"
#include "app/mcp/unix-socket.h"
#include "tests/support/test-support.h"

namespace mcp_testing {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

class AppFixture : public testing::Test {
 protected:
  AppFixture()
      : home_("HOME", dir_.path().c_str()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        data_("XDG_DATA_HOME", (dir_ / "data").c_str()),
        state_home_("XDG_STATE_HOME", (dir_ / "state").c_str()),
        runtime_("XDG_RUNTIME_DIR", (dir_ / "run").c_str()) {
    fs::create_directories(dir_ / "run");
    state = std::make_shared<lib::AppState>();
    app = lib::App{state, {}};
    state->models = std::make_shared<models::ModelStore>(models_.path());
    state->voice = std::make_shared<voice::VoiceRecorder>();
    state->engine = engine::create(state->models->models_dir);
    state->history = settings::history::load_history(dir_ / "data/quorvane/history.jsonl", 20);
    state->sink = sink::start();
    fake_engine = std::make_shared<controller::fakes::FakeEngine>();
    state->controller = controller::create(fake_engine, std::make_shared<controller::fakes::FakeSink>(),
                                           std::make_shared<lib::Host>(app), {});
  }

  fs::path path(std::string_view name) const { return dir_ / name; }

  TempDir dir_;
  ScopedEnv home_, config_, data_, state_home_, runtime_;
  engine_testing::ModelsDir models_;
  std::shared_ptr<lib::AppState> state;
  lib::App app;
  // The controller's engine, so a dictation can run without a microphone.
  std::shared_ptr<controller::fakes::FakeEngine> fake_engine;
};

// A blocking client connection; -1 when it could not connect.
inline int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

using mcp::send_all;

// One reply line with its line feed; none at the end of the stream.
inline std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

}  // namespace mcp_testing
