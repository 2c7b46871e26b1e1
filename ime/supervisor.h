#pragma once
// The engine process supervisor: starts quorvane-ibus-engine, publishes its
// state, forwards its error output to the log, restarts it by its exit code
// with growing delays, gives up after repeated quick failures and stops it on
// request. Runs as one task on the input-method runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ime/async.h"
#include "ime/engine-search.h"
#include "ime/process.h"
#include "ime/supervisor-status.h"

namespace ime {
class Runtime;
}

namespace ime::supervisor {

struct RestartSchedule {
  std::vector<std::chrono::milliseconds> delays;
  // 0.2 s, 1 s, 3 s, 10 s, 30 s, 60 s, 300 s.
  static RestartSchedule standard();
};

// The user's own IBus engine as the program last heard of it. Each engine
// process started gets it: IBus forgets it when an engine of ours is killed
// while it is the global engine, and the restarted one has to give it back.
class UserEngine {
 public:
  // Our own engine and "" are not the user's and change nothing.
  void note(const std::string& name);
  std::string name() const;

 private:
  mutable std::mutex mutex_;
  std::string name_;
};

struct ImeEngineLaunch {
  std::filesystem::path engine_script;
  std::shared_ptr<UserEngine> user_engine;  // none: the engine learns it from IBus alone
  // The program's log, where the engine's give-back run, left behind by an
  // engine whose parent died, writes a failure: nobody reads its output then.
  std::filesystem::path log_file;
  RestartSchedule restart_schedule = RestartSchedule::standard();
  std::optional<std::string> interpreter;  // none: search one
  std::uint32_t max_restarts = 8;
  bool verbose = false;
};

// A one-shot stop request that any thread may raise; the supervision task
// sees it on the loop thread.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(std::weak_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  void raise();
  // A stop that does not wait for the engine to leave by itself.
  void raise_at_once();
  bool at_once() const { return at_once_.load(); }
  // Loop thread.
  async::Future<core::Unit> future() const { return promise_.future(); }

 private:
  std::weak_ptr<Runtime> runtime_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> at_once_{false};
  async::Promise<core::Unit> promise_;
};

// The handle of a started supervisor. Dropping it stops the engine.
class Supervisor {
 public:
  Supervisor(std::shared_ptr<ShutdownSignal> shutdown, StatusReceiver status, async::Future<core::Unit> done)
      : shutdown_(std::move(shutdown)), status_(std::move(status)), done_(std::move(done)) {}
  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&& other) noexcept;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  const StatusReceiver& status() const { return status_; }

 private:
  friend async::Task<void> stop(Supervisor supervisor);
  friend async::Task<void> stop_at_once(Supervisor supervisor);
  std::shared_ptr<ShutdownSignal> shutdown_;
  StatusReceiver status_;
  async::Future<core::Unit> done_;  // loop thread
};

// Checks the script, finds an interpreter unless the launch names one, and
// starts the supervision task. Loop thread.
async::Task<core::Result<Supervisor, SetupError>> start(ImeEngineLaunch launch);
// Raises the stop signal and waits until the supervision task has ended.
async::Task<void> stop(Supervisor supervisor);
// The same for an engine that does not answer: it is killed without the
// grace that lets it leave IBus by itself.
async::Task<void> stop_at_once(Supervisor supervisor);

SupervisorStatus current_status(const Supervisor& supervisor);

struct WaitStarted {
  enum class How { Started, TimedOut, Closed };
  How how = How::Started;
  SupervisorStatus status;  // the first status past starting, else the current one
};
// Waits for the first status that is neither Starting nor Restarting.
async::Task<WaitStarted> wait_started(StatusReceiver status, std::chrono::milliseconds limit);

// The supervision loop (normally started by start()).
async::Task<void> run(ImeEngineLaunch launch, std::string interpreter, StatusSender status,
                      std::shared_ptr<ShutdownSignal> shutdown);
// Spawns the engine and starts forwarding its error output.
core::Result<process::Child, std::string> spawn_engine(const ImeEngineLaunch& launch, const std::string& interpreter);
// Logs each line of the stream at info, target quorvane_ime::engine.
async::Task<void> forward_engine_output(GRef<GInputStream> stream);

// "200ms", "1s", "300s": how restart delays appear in log lines.
std::string compact_duration(std::chrono::milliseconds delay);

}  // namespace ime::supervisor
