/*
 * Keeps one engine process alive on the input-method loop and publishes what happens to it.
 * start() checks the script, settles the interpreter and launches run(), which spawns the engine,
 * waits for its exit or a stop request, and turns the exit code into a final status or a delayed
 * restart. The Supervisor handle shares a ShutdownSignal with that task, so stop(), stop_at_once()
 * or dropping the handle all end the loop through the same signal. Status flows the other way
 * through a watch channel, which wait_started() follows until the state settles.
 */
#include "ime/supervisor.h"

#include "core/quoted.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/log.h"
#include "ime/runtime.h"

namespace ime::supervisor {

namespace {

constexpr char kTarget[] = "quorvane_ime::supervisor";
constexpr char kEngineTarget[] = "quorvane_ime::engine";
constexpr std::size_t kOutputBuffer = 8 * 1024;
// How long run() waits after SIGTERM before it kills the engine.
constexpr std::chrono::seconds kTermGrace{3};
constexpr char kOwnEngine[] = "quorvane";
constexpr char kUserEngineVariable[] = "QUORVANE_IME_USER_ENGINE";
constexpr char kLogFileVariable[] = "QUORVANE_IME_LOG_FILE";

using Clock = std::chrono::steady_clock;

// Resolves once the status moves past `seen` or the channel closes.
async::Future<core::Unit> status_change(Runtime* runtime, const StatusReceiver& status, std::uint64_t seen) {
  async::Promise<core::Unit> promise;
  std::weak_ptr<Runtime> weak = runtime->weak_from_this();
  // The callback only posts to the loop, so the promise is set there whichever thread sends the
  // status. The weak pointer keeps a pending callback from holding the runtime alive.
  status.on_change_after(seen, [weak, promise] {
    if (auto runtime = weak.lock()) runtime->post([promise] { promise.set(core::Unit{}); });
  });
  return promise.future();
}

// What an exit means: a final status, or a restart for a reason.
struct ExitVerdict {
  // When set, run() publishes it and ends, and the other two fields are not used.
  std::optional<SupervisorStatus> final_status;
  std::string reason;
  bool never_give_up = false;
};

// Codes 0, 2 and 5 end supervision; everything else, including an end without an exit code, leads
// to a restart.
ExitVerdict classify(const process::Exit& exit) {
  if (!exit.exited) return {std::nullopt, "engine exited (None)", false};
  switch (exit.code) {
    case 0: return {SupervisorStatus::stopped(), {}, false};
    case 2: return {SupervisorStatus::external_instance(), {}, false};
    // An absent daemon may come up at some later time, so this code is exempt from the
    // max_restarts limit.
    case 3: return {std::nullopt, "ibus-daemon not reachable", true};
    case 4: return {std::nullopt, "ibus-daemon restarted", false};
    case 5: return {SupervisorStatus::failed("python3-gi / gir1.2-ibus-1.0 missing"), {}, false};
    default: return {std::nullopt, fmt::format("engine exited (Some({}))", exit.code), false};
  }
}

}  // namespace

std::string debug_form(const SupervisorStatus& status) {
  using Kind = SupervisorStatus::Kind;
  switch (status.kind) {
    case Kind::Starting: return "Starting";
    case Kind::Running: return fmt::format("Running {{ pid: {} }}", status.pid);
    case Kind::ExternalInstance: return "ExternalInstance";
    case Kind::Restarting: return fmt::format("Restarting {{ reason: {} }}", text::quoted_literal(status.reason));
    case Kind::Failed: return fmt::format("Failed {{ reason: {} }}", text::quoted_literal(status.reason));
    case Kind::Stopped: return "Stopped";
  }
  return "Stopped";
}

std::string text_form(const SupervisorStatus& status) {
  using Kind = SupervisorStatus::Kind;
  switch (status.kind) {
    case Kind::Starting: return "starting";
    case Kind::Running: return fmt::format("running (pid {})", status.pid);
    case Kind::ExternalInstance: return "served by another process";
    case Kind::Restarting: return fmt::format("restarting ({})", status.reason);
    case Kind::Failed: return fmt::format("failed: {}", status.reason);
    case Kind::Stopped: return "stopped";
  }
  return "stopped";
}

RestartSchedule RestartSchedule::standard() {
  using std::chrono::milliseconds;
  return {{milliseconds(200), milliseconds(1000), milliseconds(3000), milliseconds(10000), milliseconds(30000),
           milliseconds(60000), milliseconds(300000)}};
}

std::string compact_duration(std::chrono::milliseconds delay) {
  if (delay < std::chrono::seconds(1)) return fmt::format("{}ms", delay.count());
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  // 1500 ms becomes "1.500" and then "1.5s". Whole seconds have returned above, so the trimming
  // stops at a non-zero decimal before it reaches the point.
  std::string seconds = fmt::format("{:.3f}", delay.count() / 1000.0);
  while (seconds.back() == '0') seconds.pop_back();
  return seconds + "s";
}

void ShutdownSignal::raise_at_once() {
  // Must be set before raise(), because run() reads the flag when the signal wakes it.
  at_once_ = true;
  raise();
}

void ShutdownSignal::raise() {
  // Only the first caller gets past this, so the promise is set at most once however many threads
  // raise or however often a handle does.
  if (sent_.exchange(true)) return;
  if (auto runtime = runtime_.lock()) {
    // The posted task captures its own copy rather than this, since the signal may be gone by the
    // time it runs.
    auto promise = promise_;
    runtime->post([promise] { promise.set(core::Unit{}); });
  }
}

Supervisor& Supervisor::operator=(Supervisor&& other) noexcept {
  if (this != &other) {
    // The engine this handle held so far is told to stop, but nothing waits for its end; the old
    // done_ is simply replaced.
    if (shutdown_) shutdown_->raise();
    shutdown_ = std::move(other.shutdown_);
    status_ = std::move(other.status_);
    done_ = std::move(other.done_);
  }
  return *this;
}

Supervisor::~Supervisor() {
  // Null after a move, so only the last holder raises. A destructor cannot await; use stop() where
  // the engine must be gone before going on.
  if (shutdown_) shutdown_->raise();
}

void UserEngine::note(const std::string& name) {
  if (name.empty() || name == kOwnEngine) return;
  std::lock_guard lock(mutex_);
  name_ = name;
}

std::string UserEngine::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

SupervisorStatus current_status(const Supervisor& supervisor) { return supervisor.status().borrow(); }

core::Result<process::Child, std::string> spawn_engine(const ImeEngineLaunch& launch, const std::string& interpreter) {
  process::Command command;
  command.argv = {interpreter, "-I", launch.engine_script.string()};
  if (launch.verbose) command.argv.emplace_back("--verbose");
  command.unset_env = process::scrubbed_variables();
  if (launch.user_engine) {
    // The name is read at each spawn, so a restarted engine gets the latest one noted, not the one
    // known at the first start.
    if (std::string name = launch.user_engine->name(); !name.empty()) command.set_env.emplace_back(kUserEngineVariable, name);
  }
  if (!launch.log_file.empty()) command.set_env.emplace_back(kLogFileVariable, launch.log_file.string());
  command.out = process::Stream::Null;
  command.err = process::Stream::Pipe;
  command.kill_on_drop = true;
  // The engine ends when we say so: the program restores the user's input
  // method through it at quit, also after a Ctrl+C.
  command.own_process_group = true;
  auto child = process::Child::spawn(command);
  if (!child.ok()) return child;
  Runtime::current()->start_task(
      forward_engine_output(GRef<GInputStream>::share(child.value().stderr_pipe())));
  return child;
}

async::Task<void> forward_engine_output(GRef<GInputStream> stream) {
  // Invalid UTF-8 is logged with replacement characters: stopping here would
  // close the pipe and kill the engine at its next write.
  process::LineReader reader(stream.get(), kOutputBuffer);
  for (;;) {
    // An empty result marks the end of the stream and ends the task.
    auto line = co_await reader.next();
    if (!line) co_return;
    core::log::info(kEngineTarget, "{}", *line);
  }
}

async::Task<void> run(ImeEngineLaunch launch, std::string interpreter, StatusSender status,
                      std::shared_ptr<ShutdownSignal> shutdown) {
  Runtime* runtime = Runtime::current();
  const auto stop_requested = shutdown->future();
  std::uint32_t failures = 0;
  for (;;) {
    status.send(SupervisorStatus::starting());
    const auto started = Clock::now();
    auto child = spawn_engine(launch, interpreter);
    if (!child.ok()) {
      status.send(SupervisorStatus::failed(fmt::format("spawn {}: {}", interpreter, child.error())));
      co_return;
    }
    status.send(SupervisorStatus::running(child.value().pid()));

    auto exited = child.value().wait();
    // Index 1 is the stop request, index 0 the engine's own exit.
    if (co_await async::first_of(exited, stop_requested) == 1) {
      const bool grace = child.value().pid() != 0 && !shutdown->at_once();
      if (grace) child.value().send_signal(SIGTERM);
      // Empty either because no grace was given or because it ran out; both lead to the kill. The
      // exit is then awaited, so Stopped is published only once the process has ended.
      auto ended = grace ? co_await runtime->with_timeout(exited, kTermGrace) : std::nullopt;
      if (!ended) {
        child.value().kill();
        co_await exited;
      }
      status.send(SupervisorStatus::stopped());
      co_return;
    }

    ExitVerdict verdict = classify(exited.value());
    if (verdict.final_status) {
      status.send(*verdict.final_status);
      co_return;
    }
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    // The cast drops fractions, so a run of 1.9 s counts as a quick failure and one of 2 s or more
    // resets the count. With max_restarts at 8, the eighth quick failure in a row gives up.
    failures = lasted.count() > 1 ? 0 : failures + 1;
    if (failures >= launch.max_restarts && !verdict.never_give_up) {
      status.send(SupervisorStatus::failed(verdict.reason));
      co_return;
    }
    const auto& delays = launch.restart_schedule.delays;
    // With the standard schedule a first quick failure (failures = 1) waits 1 s, and index 0, 200
    // ms, follows a run that reset the count. From the sixth on the last entry, 300 s, is
    // repeated.
    const auto delay = delays.empty() ? std::chrono::milliseconds(1000)
                                      : delays[std::min<std::size_t>(failures, delays.size() - 1)];
    core::log::warn(kTarget, "{}; restarting in {}", verdict.reason, compact_duration(delay));
    status.send(SupervisorStatus::restarting(verdict.reason));
    // A stop request cuts the wait short; without this it could be held up for the whole delay, up
    // to minutes.
    if (co_await async::first_of(runtime->sleep(delay), stop_requested) == 1) {
      status.send(SupervisorStatus::stopped());
      co_return;
    }
  }
}

async::Task<core::Result<Supervisor, SetupError>> start(ImeEngineLaunch launch) {
  Runtime* runtime = Runtime::current();
  struct stat info {};
  if (::stat(launch.engine_script.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    co_return core::err(SetupError::script_not_found(launch.engine_script.string()));
  }
  std::string interpreter;
  if (launch.interpreter) {
    interpreter = *launch.interpreter;
  } else {
    auto found = co_await find_python();
    if (!found) co_return core::err(SetupError::no_python());
    interpreter = *found;
  }
  // The channel starts out as Starting, so the handle has a valid status to show before the task
  // has sent one.
  auto [sender, receiver] = make_watch(SupervisorStatus::starting());
  auto shutdown = std::make_shared<ShutdownSignal>(runtime->weak_from_this());
  auto done = runtime->start_task(run(std::move(launch), interpreter, std::move(sender), shutdown));
  co_return Supervisor(shutdown, receiver, done);
}

async::Task<void> stop(Supervisor supervisor) {
  // A moved-from handle has no signal and nothing to wait for.
  if (!supervisor.shutdown_) co_return;
  supervisor.shutdown_->raise();
  // The handle is a by-value parameter and lives in this coroutine until the task is done; its
  // destructor's raise() then does nothing.
  co_await supervisor.done_;
}

async::Task<void> stop_at_once(Supervisor supervisor) {
  if (!supervisor.shutdown_) co_return;
  supervisor.shutdown_->raise_at_once();
  co_await supervisor.done_;
}

async::Task<WaitStarted> wait_started(StatusReceiver status, std::chrono::milliseconds limit) {
  Runtime* runtime = Runtime::current();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Read before the status itself: a change that falls between the two lines is already past
    // this version, so the wait below ends at once instead of missing it.
    const auto seen = status.version();
    SupervisorStatus current = status.borrow();
    // Failed, Stopped and ExternalInstance also return as Started, so callers must look at the
    // status kind to know whether the engine runs.
    if (current.kind != SupervisorStatus::Kind::Starting && current.kind != SupervisorStatus::Kind::Restarting) {
      co_return WaitStarted{WaitStarted::How::Started, current};
    }
    // Checked after the status, so a final state sent just before the channel closed is still
    // reported as such.
    if (status.closed()) co_return WaitStarted{WaitStarted::How::Closed, current};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return WaitStarted{WaitStarted::How::TimedOut, current};
    // The result is ignored on purpose: after a change or a timeout alike, the next pass looks at
    // the status once more before it reports TimedOut.
    co_await runtime->with_timeout(status_change(runtime, status, seen), left);
  }
}

}  // namespace ime::supervisor
