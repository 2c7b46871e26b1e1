// Bringing the engine up and shutting it down. Bring-up judges the session,
// finds the engine and a Python for it, starts it supervised, waits for its
// bus name, checks that the name belongs to the process it started, follows
// its signals and turns ready.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "app/logbuf/logbuf.h"
#include "app/sink/internal.h"
#include "core/log.h"
#include "ime/dbus.h"
#include "ime/environment.h"
#include "ime/restore.h"

namespace sink {

namespace {

using namespace std::chrono_literals;
using ime::async::Task;
using ime::client::ImeClient;
using ime::supervisor::SupervisorStatus;

constexpr char kNoOwner[] = "Quorvane could not connect to IBus, the input method. Is it running?";
// ibus-daemon owns this name on the session bus.
constexpr char kIBusName[] = "org.freedesktop.IBus";
// How long to wait for its name before looking at the processes again, for
// a daemon that does not take it.
constexpr auto kDaemonLook = 30s;

void unavailable(SinkShared& shared, const std::string& reason) {
  core::log::warn(kLogTarget, "quorvane typing unavailable: {}", reason);
  set_state(shared, SinkState::unavailable(reason));
}

Task<void> follow_focus(std::shared_ptr<SinkShared> shared, ImeClient handles,
                        std::shared_ptr<ime::dbus::SignalStream> stream) {
  for (;;) {
    auto focus = co_await ime::client::poll_focus_changed(handles, stream);
    if (!focus) co_return;
    core::log::debug(kLogTarget, "focus: {} {} purpose {}", focus->has_text_focus, focus->client, focus->purpose);
    note_focus(*shared, *focus, activated_now(*shared, handles), handles.status.borrow().pid);
    notify_changed(*shared);
  }
}

Task<void> follow_activity(std::shared_ptr<SinkShared> shared, ImeClient handles,
                           std::shared_ptr<ime::dbus::SignalStream> stream) {
  for (;;) {
    auto changed = co_await ime::client::poll_active_changed(handles, stream);
    if (!changed) co_return;
    core::log::info(kLogTarget, "IBus engine active={} (global engine {})", changed->active, changed->global_engine);
    shared->user_engine->note(changed->global_engine);
    note_active(*shared, changed->active, changed->global_engine);
    // A switch away by the user stands: only an engine process never activated
    // yet (a restarted one) is activated here; otherwise that waits for the
    // program's own moments (set_active, or a write answered "not-active").
    const bool desired = shared->desired_active.load();
    const bool fresh = handles.status.borrow().pid != shared->activated_pid.load();
    if (desired && !changed->active && fresh) send_activation(shared, true);
    if (!desired && changed->active) send_activation(shared, false);
    notify_changed(*shared);
  }
}

Task<void> follow_withdrawals(ImeClient handles, std::shared_ptr<ime::dbus::SignalStream> stream) {
  for (;;) {
    auto withdrawn = co_await ime::client::poll_preedit_withdrawn(handles, stream);
    if (!withdrawn) co_return;
    core::log::debug(kLogTarget, "preedit withdrawn ({}): {}", withdrawn->third, withdrawn->second);
  }
}

// Waits until no engine call is out, at most `limit`.
Task<void> calls_answered(SinkShared& shared, std::chrono::milliseconds limit) {
  ime::Runtime* runtime = ime::Runtime::current();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (shared.calls_out > 0 && std::chrono::steady_clock::now() < deadline) co_await runtime->sleep(20ms);
}

// Whether bring-up should go on waiting for a late engine.
bool still_supervised(SinkShared& shared) {
  std::lock_guard lock(shared.supervisor_mutex);
  if (!shared.supervisor) return false;
  switch (ime::supervisor::current_status(*shared.supervisor).kind) {
    case SupervisorStatus::Kind::Starting:
    case SupervisorStatus::Kind::Running:
    case SupervisorStatus::Kind::Restarting:
      return true;
    default:
      return false;
  }
}

// Probes the session and replaces the warnings with what it finds.
Task<ime::supervisor::ImeEnvironment> probe(SinkShared& shared) {
  auto environment = co_await ime::Runtime::current()->blocking([] { return ime::supervisor::probe_environment(); });
  std::lock_guard lock(shared.warnings_mutex);
  shared.warnings = ime::supervisor::diagnosis_warnings(environment);
  co_return environment;
}

Task<bool> ibus_name_owned(GDBusConnection* bus) {
  auto reply = co_await ime::dbus::call(bus, ime::dbus::kBusName, ime::dbus::kBusPath, ime::dbus::kBusInterface,
                                        "NameHasOwner", g_variant_new("(s)", kIBusName), "(b)");
  gboolean owned = FALSE;
  if (reply.ok()) g_variant_get(reply.value().get(), "(b)", &owned);
  co_return owned;
}

// An ibus-daemon started after us (an autostart entry can win that race at
// login): waits until it runs, or until the sink stops; false then.
Task<bool> wait_for_ibus_daemon(SinkShared& shared) {
  ime::Runtime* runtime = ime::Runtime::current();
  auto connection = co_await ime::client::connect_session_bus();
  if (!connection.ok()) co_return false;
  auto owner_changes = ime::dbus::SignalStream::subscribe(connection.value().get(), ime::dbus::kBusName,
                                                          ime::dbus::kBusInterface, "NameOwnerChanged",
                                                          ime::dbus::kBusPath);
  bool look = co_await ibus_name_owned(connection.value().get());
  while (!shared.stopping) {
    if (look) {
      if ((co_await probe(shared)).ibus_daemon_running) {
        core::log::info(kLogTarget, "ibus-daemon is running now");
        co_return true;
      }
    }
    auto change = co_await runtime->with_timeout(owner_changes->next(), kDaemonLook);
    if (change && !*change) co_return false;  // the session bus went away
    look = !change;
    if (change) {
      const char* name = nullptr;
      const char* new_owner = nullptr;
      g_variant_get((*change)->params.get(), "(&s&s&s)", &name, nullptr, &new_owner);
      look = std::string_view(name) == kIBusName && *new_owner != '\0';
    }
  }
  co_return false;
}

// Why the engine has not taken its bus name, as the supervisor sees it now.
std::string not_serving(const SupervisorStatus& status) {
  if (status.kind == SupervisorStatus::Kind::Running) {
    return fmt::format("the IBus engine (pid {}) has not taken its bus name in 5 s", status.pid);
  }
  return fmt::format("the IBus engine did not start ({})", ime::supervisor::debug_form(status));
}

}  // namespace

Task<void> bring_up(std::shared_ptr<SinkShared> shared) {
  ime::Runtime* runtime = ime::Runtime::current();

  auto environment = co_await probe(*shared);
  if (!environment.ibus_daemon_running) {
    unavailable(*shared, ime::supervisor::diagnosis_warnings(environment).front());
    if (!co_await wait_for_ibus_daemon(*shared)) co_return;
  }

  auto script = co_await runtime->blocking([] { return ime::supervisor::find_engine_script(); });
  if (!script.ok()) {
    unavailable(*shared, script.error().text());
    co_return;
  }
  core::log::info(kLogTarget, "starting IBus engine {}", script.value().string());
  ime::supervisor::ImeEngineLaunch launch;
  launch.engine_script = script.value();
  launch.verbose = std::getenv("QUORVANE_IME_VERBOSE") != nullptr;
  launch.user_engine = shared->user_engine;
  launch.log_file = logbuf::log_path();

  auto started = co_await ime::supervisor::start(std::move(launch));
  if (!started.ok()) {
    unavailable(*shared, started.error().text());
    co_return;
  }
  ime::supervisor::Supervisor supervisor = std::move(started.value());
  co_await ime::supervisor::wait_started(supervisor.status(), 8s);

  auto connection = co_await ime::client::connect_session_bus();
  if (!connection.ok()) {
    set_state(*shared, SinkState::unavailable("session bus: " + connection.error()));
    co_return;  // the supervisor goes with this frame and stops the engine
  }
  ImeClient handles = ime::client::bind(connection.value(), supervisor.status());
  {
    std::lock_guard lock(shared->supervisor_mutex);
    shared->supervisor = std::move(supervisor);
  }

  if (!(co_await ime::client::wait_for_owner(handles, 5s)).ok()) {
    core::log::warn(kLogTarget, "quorvane typing unavailable: {}", not_serving(handles.status.borrow()));
    set_state(*shared, SinkState::unavailable(kNoOwner));
    for (;;) {
      if ((co_await ime::client::wait_for_owner(handles, 30s)).ok()) break;
      if (!still_supervised(*shared)) co_return;
    }
  }

  auto checked = co_await ime::client::checked_proxy(handles);
  if (!checked.ok()) {
    mark_unavailable(*shared, checked.error());
    co_return;
  }
  // The process whose name the check has just verified: the first one may
  // have been replaced by a restart meanwhile.
  core::log::info(kLogTarget, "IBus engine ready ({})", ime::supervisor::debug_form(handles.status.borrow()));

  runtime->start_task(follow_focus(shared, handles, ime::client::subscribe(handles, "FocusChanged")));
  runtime->start_task(follow_activity(shared, handles, ime::client::subscribe(handles, "ActiveChanged")));
  runtime->start_task(follow_withdrawals(handles, ime::client::subscribe(handles, "PreeditWithdrawn")));
  core::log::info(kLogTarget, "typing ready");

  const std::uint32_t asked_pid = handles.status.borrow().pid;
  auto status = co_await ime::client::get_status(handles);
  if (status.ok()) {
    note_daemon(*shared, handles, asked_pid, status.value());
    shared->user_engine->note(status.value().previous_engine);
    note_active(*shared, status.value().active, status.value().global_engine);
    note_focus(*shared, {status.value().has_text_focus, status.value().context_id, status.value().client,
                         status.value().purpose},
               activated_now(*shared, handles), handles.status.borrow().pid);
  }
  set_state(*shared, SinkState::ready(handles));
  if (shared->desired_active.load()) {
    send_activation(shared, true);
  } else if (status.ok() && status.value().active) {
    send_activation(shared, false);
  }
}

Task<void> shutdown_task(std::shared_ptr<SinkShared> shared, std::optional<ImeClient> handles,
                         std::optional<ime::supervisor::Supervisor> supervisor, core::Sender<core::Unit> done) {
  ime::Runtime* runtime = ime::Runtime::current();
  shared->stopping = true;
  shared->activations.close();
  // An engine that does not answer is not waited for: its calls may never
  // end, and neither would a leave it is asked for.
  bool answering = !engine_late(*shared);
  if (answering) co_await calls_answered(*shared, 3s);
  std::string previous;
  if (handles && answering) {
    // Failures here are silent: the quit goes on either way.
    answering = (co_await runtime->with_timeout(
                     runtime->start_task(counted(shared, ime::client::deactivate(*handles))), 1s))
                    .has_value();
    if (answering) {
      auto status =
          co_await runtime->with_timeout(runtime->start_task(counted(shared, ime::client::get_status(*handles))), 1s);
      if (status && status->ok()) previous = status->value().previous_engine;
      co_await calls_answered(*shared, 1s);
    }
  }
  handles.reset();
  if (!answering) previous = shared->user_engine->name();
  if (supervisor) {
    if (answering) {
      co_await ime::supervisor::stop(std::move(*supervisor));
    } else {
      core::log::info(kLogTarget, "the engine does not answer: stopped without waiting for it");
      co_await ime::supervisor::stop_at_once(std::move(*supervisor));
    }
    supervisor.reset();
    if (!previous.empty()) {
      const bool restored = co_await ime::supervisor::restore_previous_engine(previous);
      core::log::info(kLogTarget, "IBus engine {} restored: {}", previous, restored);
    }
  }
  done.send(core::Unit{});
}

}  // namespace sink
