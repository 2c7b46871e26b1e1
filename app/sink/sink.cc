#include "app/sink/sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/sink/internal.h"
#include "core/log.h"
#include "core/thread.h"
#include "ime/client-names.h"

namespace sink {

namespace {

using namespace std::chrono_literals;
using controller::DeliveryOutcome;
using controller::FocusInfo;
using ime::async::Task;
using ime::client::ImeClient;
using ime::client::ImeError;
using ime::client::ImeResult;

constexpr auto kRequestLimit = 3s;
// How long the diagnostics wait for a fresh engine status before they tell
// what the engine said last.
constexpr auto kStatusWait = 250ms;
constexpr auto kShutdownLimit = 8s;
// Commits kept in doubt at most; one dropped from the table answers Unknown.
constexpr std::size_t kDoubtsKept = 64;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "quorvane: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

FocusInfo overlay_field() { return {"overlay", "Quorvane overlay", 0, true}; }

// What a read that got no usable answer tells: no field, and none missing.
FocusInfo unread_focus() {
  FocusInfo focus;
  focus.known = false;
  return focus;
}

class SinkTextSink : public controller::TextSink {
 public:
  explicit SinkTextSink(ImeSink sink) : sink_(std::move(sink)) {}
  std::string describe() override { return sink::describe(sink_); }
  bool injects() override { return sink::injects(sink_); }
  status::SinkTyping typing() override { return sink::typing(sink_); }
  FocusInfo focus() override { return sink::focus(sink_); }
  DeliveryOutcome preedit(const FocusInfo& target, const std::string& text) override {
    return sink::preedit(sink_, target, text);
  }
  controller::CommitAnswer commit(const FocusInfo& target, const std::string& text) override {
    return sink::commit(sink_, target, text);
  }
  DeliveryOutcome clear_preedit(const FocusInfo& target) override { return sink::clear_preedit(sink_, target); }
  DeliveryOutcome settle(controller::WriteId write) override { return sink::settle(sink_, write); }
  void set_active(bool active) override { sink::set_active(sink_, active); }

 private:
  ImeSink sink_;
};

// How long the engine has not answered, while it does not.
std::optional<std::chrono::seconds> late_for(SinkShared& shared) {
  std::lock_guard lock(shared.late_mutex);
  if (shared.late_calls == 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shared.late_since);
}

// Runs the task and answers on its own one-message channel. An answer that
// comes after the caller gave up is kept in `call`; the engine answers again.
template <class T>
Task<void> answer(Task<T> task, core::Sender<T> reply, std::shared_ptr<Call<T>> call,
                  std::weak_ptr<SinkShared> weak) {
  T value = co_await std::move(task);
  {
    std::lock_guard lock(call->mutex);
    if (!call->given_up) {
      reply.send(std::move(value));
      co_return;
    }
    call->late_answer = std::move(value);
  }
  auto shared = weak.lock();
  if (!shared) co_return;
  {
    std::lock_guard lock(shared->late_mutex);
    if (--shared->late_calls > 0) co_return;
  }
  core::log::info(kLogTarget, "ime: the engine answers again");
  notify_changed(*shared);
}

// The answer within `limit`; past it the call counts as late until the
// engine answers it, and `late` (when given) holds it.
template <class T>
std::optional<T> ask(const std::shared_ptr<SinkShared>& shared, Task<T> task, std::chrono::milliseconds limit,
                     std::shared_ptr<Call<T>>* late = nullptr) {
  auto [sender, receiver] = core::make_channel<T>(1);
  auto call = std::make_shared<Call<T>>();
  shared->runtime->spawn(answer(counted(shared, std::move(task)), sender, call, shared));
  if (auto reply = receiver.recv_timeout(limit)) return reply;
  {
    std::lock_guard lock(call->mutex);
    if (auto reply = receiver.try_recv()) return reply;  // answered as the wait ended
    call->given_up = true;
  }
  bool first = false;
  {
    std::lock_guard lock(shared->late_mutex);
    first = shared->late_calls++ == 0;
    if (first) shared->late_since = std::chrono::steady_clock::now();
  }
  if (first) core::log::warn(kLogTarget, "ime: the engine did not answer in time; nothing waits on it until it does");
  if (late) *late = call;
  return std::nullopt;
}

// The write's fate as the engine process that received it tells it, however
// long that takes: the caller stops waiting after its own limit.
Task<ImeResult<std::string>> write_task(ImeClient handles, std::string context_id, std::string text, bool preedit,
                                        std::uint64_t serial) {
  if (preedit) co_return co_await ime::client::set_preedit_for(handles, std::move(context_id), std::move(text), serial);
  co_return co_await ime::client::commit_for(handles, std::move(context_id), std::move(text), serial);
}

DeliveryOutcome outcome_of(const std::shared_ptr<SinkShared>& shared, const ImeResult<std::string>& reply) {
  if (!reply.ok()) {
    const ImeError& error = reply.error();
    if (error.kind == ImeError::Kind::NotOurs) {
      mark_unavailable(*shared, error);
    } else {
      core::log::warn(kLogTarget, "ime write: {}", error.text());
    }
    return error.kind == ImeError::Kind::Gone ? DeliveryOutcome::Unknown : DeliveryOutcome::Paused;
  }
  using Kind = ime::client::ImeEngineReply::Kind;
  auto parsed = ime::client::parse_reply(reply.value());
  switch (parsed.kind) {
    case Kind::Ok: return DeliveryOutcome::Ok;
    case Kind::NoFocus: return DeliveryOutcome::NoField;
    case Kind::RefusedPassword: return DeliveryOutcome::Refused;
    case Kind::NotActive:
      if (shared->desired_active.load()) send_activation(shared, true);
      return DeliveryOutcome::Paused;
    case Kind::FocusChanged: return DeliveryOutcome::Paused;
    case Kind::Stale: return DeliveryOutcome::Paused;
    case Kind::Other: break;
  }
  core::log::warn(kLogTarget, "ime write: {}", parsed.other);
  return DeliveryOutcome::Paused;
}

controller::CommitAnswer write(const ImeSink& sink, const FocusInfo& target, const std::string& text, bool preedit) {
  SinkShared& shared = *sink.shared();
  auto handles = ready_handles(shared);
  if (!handles) return {};  // overlay-only: the pill keeps the text
  // Sent now, it would wait behind the calls the engine has not answered.
  if (engine_late(shared)) return {DeliveryOutcome::Paused};
  const std::uint64_t serial = ++shared.write_serial;
  std::shared_ptr<Call<ImeResult<std::string>>> late;
  auto reply = ask(sink.shared(), write_task(*handles, target.context_id, text, preedit, serial), kRequestLimit, &late);
  if (reply) return {outcome_of(sink.shared(), *reply)};
  core::log::warn(kLogTarget, "ime write timed out");
  // A late preedit is replaced by the next write, which the engine takes after it.
  if (preedit) return {DeliveryOutcome::Paused};
  std::lock_guard lock(shared.doubts_mutex);
  shared.doubts.emplace(serial, std::move(late));
  if (shared.doubts.size() > kDoubtsKept) shared.doubts.erase(shared.doubts.begin());
  return {DeliveryOutcome::Unanswered, serial};
}

// A preedit that vanished with its engine process leaves nothing in doubt.
DeliveryOutcome preedit_outcome(DeliveryOutcome outcome) {
  return outcome == DeliveryOutcome::Unknown ? DeliveryOutcome::Paused : outcome;
}

void run_events_thread(core::Receiver<core::Unit> notices, std::weak_ptr<SinkShared> weak) {
  while (notices.recv()) {
    while (notices.try_recv()) {
    }
    auto shared = weak.lock();
    if (!shared) return;
    std::shared_ptr<std::function<void()>> callback;
    {
      std::lock_guard lock(shared->on_change_mutex);
      callback = shared->on_change;
    }
    shared.reset();
    if (callback && *callback) (*callback)();
  }
}

std::string engine_line(SinkShared& shared) {
  std::lock_guard lock(shared.supervisor_mutex);
  if (!shared.supervisor) return "not started";
  return ime::supervisor::text_form(ime::supervisor::current_status(*shared.supervisor));
}

}  // namespace

// --- the handle ---

struct ImeSink::Keeper {
  std::shared_ptr<ime::Runtime> runtime;
  ~Keeper() {
    // The runtime's tasks hold the sink; stopping it lets everything go. A
    // last handle dropped on the runtime's own thread cannot wait for it.
    if (runtime && !runtime->on_loop_thread()) runtime->shutdown();
  }
};

ImeSink start() {
  auto runtime = ime::Runtime::start("quorvane-ime");
  if (!runtime.ok()) fatal("start the input-method runtime: " + runtime.error());
  auto [notice_sender, notice_receiver] = core::make_channel<core::Unit>();

  auto shared = std::make_shared<SinkShared>();
  shared->runtime = runtime.value();
  shared->notices = std::move(notice_sender);

  auto events = core::thread::spawn("quorvane-ime-events",
                                    [receiver = std::make_shared<core::Receiver<core::Unit>>(std::move(notice_receiver)),
                                     weak = std::weak_ptr<SinkShared>(shared)]() mutable {
                                      run_events_thread(std::move(*receiver), weak);
                                    });
  if (!events.ok()) fatal("spawn ime events thread: " + events.error());
  events.value().detach();

  shared->runtime->spawn(bring_up(shared));
  shared->runtime->spawn(run_worker(shared));

  ImeSink sink;
  sink.shared_ = shared;
  sink.keeper_ = std::make_shared<ImeSink::Keeper>();
  sink.keeper_->runtime = shared->runtime;
  return sink;
}

void set_on_change(const ImeSink& sink, std::function<void()> on_change) {
  auto callback = std::make_shared<std::function<void()>>(std::move(on_change));
  std::lock_guard lock(sink.shared()->on_change_mutex);
  sink.shared()->on_change = std::move(callback);
}

std::shared_ptr<controller::TextSink> text_sink(const ImeSink& sink) { return std::make_shared<SinkTextSink>(sink); }

// --- state ---

void ActivationQueue::push(bool active) {
  if (closed_) return;
  if (waiter_) {
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    waiter.set(active);
    return;
  }
  queue_.push_back(active);
}

ime::async::Future<std::optional<bool>> ActivationQueue::pop() {
  if (!queue_.empty()) {
    bool next = queue_.front();
    queue_.pop_front();
    return ime::async::ready_future<std::optional<bool>>(next);
  }
  if (closed_) return ime::async::ready_future<std::optional<bool>>(std::nullopt);
  waiter_.emplace();
  return waiter_->future();
}

void ActivationQueue::close() {
  closed_ = true;
  if (waiter_) {
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    waiter.set(std::nullopt);
  }
}

void send_activation(const std::shared_ptr<SinkShared>& shared, bool active) {
  if (active) {
    shared->activated = false;
    std::lock_guard lock(shared->known_mutex);
    shared->known_focus_active = false;
  }
  std::weak_ptr<SinkShared> weak = shared;
  shared->runtime->post([weak, active] {
    if (auto alive = weak.lock()) alive->activations.push(active);
  });
}

bool engine_late(SinkShared& shared) {
  std::lock_guard lock(shared.late_mutex);
  return shared.late_calls > 0;
}

bool activated_now(SinkShared& shared, const ImeClient& handles) {
  return shared.activated.load() && shared.activated_pid.load() == handles.status.borrow().pid;
}

std::optional<ImeClient> ready_handles(SinkShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  if (shared.state.kind != SinkState::Kind::Ready) return std::nullopt;
  return shared.state.handles;
}

void set_state(SinkShared& shared, SinkState state) {
  {
    std::lock_guard lock(shared.state_mutex);
    shared.state = std::move(state);
  }
  notify_changed(shared);
}

void notify_changed(SinkShared& shared) {
  std::lock_guard lock(shared.notice_mutex);
  shared.notices.send(core::Unit{});
}

void mark_unavailable(SinkShared& shared, const ImeError& error) {
  std::string reason = fmt::format("Typing is off: {}. Text stays in the pill (Copy).", error.text());
  core::log::warn(kLogTarget, "quorvane typing unavailable: {}", reason);
  set_state(shared, SinkState::unavailable(std::move(reason)));
}

// --- the TextSink operations ---

std::string describe(const ImeSink& sink) {
  std::lock_guard lock(sink.shared()->state_mutex);
  switch (sink.shared()->state.kind) {
    case SinkState::Kind::Starting: return "overlay-only (input method starting)";
    case SinkState::Kind::Ready: return "ibus";
    case SinkState::Kind::Unavailable: return "overlay-only (no input method)";
  }
  return "overlay-only (no input method)";
}

status::SinkTyping typing(const ImeSink& sink) {
  std::lock_guard lock(sink.shared()->state_mutex);
  switch (sink.shared()->state.kind) {
    case SinkState::Kind::Starting: return status::SinkTyping::Starting;
    case SinkState::Kind::Ready: return status::SinkTyping::Ready;
    case SinkState::Kind::Unavailable: return status::SinkTyping::Off;
  }
  return status::SinkTyping::Off;
}

bool injects(const ImeSink& sink) {
  std::lock_guard lock(sink.shared()->state_mutex);
  return sink.shared()->state.kind == SinkState::Kind::Ready;
}

void note_focus(SinkShared& shared, const ime::client::EngineFocus& focus, bool active, std::uint32_t engine) {
  std::lock_guard lock(shared.known_mutex);
  const std::string daemon = engine == shared.daemon_pid ? shared.daemon : std::string();
  shared.known_focus = {focus.context_id, focus.client, focus.purpose, focus.has_text_focus, true, engine, daemon};
  shared.known_focus_active = active;
}

void note_daemon(SinkShared& shared, const ImeClient& handles, std::uint32_t pid,
                 const ime::client::ImeEngineStatus& status) {
  if (handles.status.borrow().pid != pid) return;
  std::lock_guard lock(shared.known_mutex);
  shared.daemon_pid = pid;
  shared.daemon = status.ibus_daemon;
}

void note_active(SinkShared& shared, bool active, const std::string& global_engine) {
  std::lock_guard lock(shared.known_mutex);
  shared.known_active = active;
  shared.known_global_engine = global_engine;
}

namespace {

// The engine learns of the focus only once active: until it has answered the
// activation, and in what it told before that, its "no text field" names no
// focus at all. That stays so while it does not answer.
FocusInfo known_focus(SinkShared& shared) {
  std::lock_guard lock(shared.known_mutex);
  FocusInfo focus = shared.known_focus;
  focus.known = focus.has_text_focus || shared.known_focus_active || !shared.desired_active.load();
  return focus;
}

// A restarted engine process starts inactive, and its "active" signal may
// come before the sink believes that process: it is asked once to activate.
void activate_restarted(const std::shared_ptr<SinkShared>& shared, const ImeClient& handles) {
  const std::uint32_t pid = handles.status.borrow().pid;
  const std::uint32_t activated = shared->activated_pid.load();
  if (!shared->desired_active.load() || activated == 0 || activated == pid || pid == 0) return;
  if (shared->reactivated_pid.exchange(pid) != pid) send_activation(shared, true);
}

// Asks the engine process now serving for its ibus-daemon, once per process.
void learn_daemon(const std::shared_ptr<SinkShared>& shared, const ImeClient& handles) {
  const std::uint32_t pid = handles.status.borrow().pid;
  {
    std::lock_guard lock(shared->known_mutex);
    if (pid == 0 || shared->daemon_pid == pid) return;
  }
  auto status = ask(shared, ime::client::get_status(handles), kRequestLimit);
  if (status && status->ok()) note_daemon(*shared, handles, pid, status->value());
}

// While the engine does not answer, the focus it last told: it has seen no
// change since either.
FocusInfo told_focus(const ImeSink& sink, const ImeClient& handles) {
  SinkShared& shared = *sink.shared();
  if (engine_late(shared)) return known_focus(shared);
  activate_restarted(sink.shared(), handles);
  learn_daemon(sink.shared(), handles);
  if (engine_late(shared)) return known_focus(shared);
  // Asked after the activation's answer, the engine answers as an active one.
  const bool active = activated_now(shared, handles);
  auto answer = ask(sink.shared(), ime::client::get_focus(handles), kRequestLimit);
  if (!answer) return known_focus(shared);
  if (!answer->ok()) {
    if (answer->error().kind == ImeError::Kind::NotOurs) mark_unavailable(shared, answer->error());
    return unread_focus();
  }
  note_focus(shared, answer->value(), active, handles.status.borrow().pid);
  return known_focus(shared);
}

}  // namespace

FocusInfo focus(const ImeSink& sink) {
  auto handles = ready_handles(*sink.shared());
  if (!handles) return overlay_field();
  return told_focus(sink, *handles);
}

DeliveryOutcome preedit(const ImeSink& sink, const FocusInfo& target, const std::string& text) {
  if (ime::client::skips_preedit(target.client)) return DeliveryOutcome::Ok;
  return preedit_outcome(write(sink, target, text, true).outcome);
}

controller::CommitAnswer commit(const ImeSink& sink, const FocusInfo& target, const std::string& text) {
  return write(sink, target, text, false);
}

DeliveryOutcome clear_preedit(const ImeSink& sink, const FocusInfo& target) {
  if (ime::client::skips_preedit(target.client)) return DeliveryOutcome::Ok;
  return preedit_outcome(write(sink, target, "", true).outcome);
}

DeliveryOutcome settle(const ImeSink& sink, controller::WriteId write) {
  SinkShared& shared = *sink.shared();
  std::shared_ptr<Call<ImeResult<std::string>>> doubt;
  {
    std::lock_guard lock(shared.doubts_mutex);
    auto found = shared.doubts.find(write);
    // Not on record: nobody can say it was not typed.
    if (found == shared.doubts.end()) return DeliveryOutcome::Unknown;
    doubt = found->second;
  }
  std::optional<ImeResult<std::string>> answer;
  {
    std::lock_guard lock(doubt->mutex);
    answer = doubt->late_answer;
  }
  if (!answer) return DeliveryOutcome::Unanswered;
  {
    std::lock_guard lock(shared.doubts_mutex);
    shared.doubts.erase(write);
  }
  return outcome_of(sink.shared(), *answer);
}

void set_active(const ImeSink& sink, bool active) {
  if (sink.shared()->desired_active.exchange(active) != active) send_activation(sink.shared(), active);
}

// --- the activation worker ---

Task<void> run_worker(std::shared_ptr<SinkShared> shared) {
  ime::Runtime* runtime = ime::Runtime::current();
  for (;;) {
    auto command = co_await shared->activations.pop();
    if (!command) co_return;
    const bool active = *command;
    auto handles = ready_handles(*shared);
    if (!handles) continue;  // bring-up asks again once the sink is ready
    const char* verb = active ? "activate" : "deactivate";
    // A call not answered in time is waited for further, not sent again: a
    // slow engine would only queue the copies. An activation goes on until it
    // succeeds or is superseded, since words wait for it; a deactivation gets
    // four attempts.
    std::optional<ime::async::Future<ImeResult<core::Unit>>> call;
    for (int attempt = 1; active || attempt <= 4; ++attempt) {
      if (shared->stopping) break;
      if (attempt > 1 && (shared->desired_active.load() != active || shared->activations.has_waiting())) break;
      if (!call) call = runtime->start_task(counted(shared, ime::client::set_active(*handles, active)));
      auto result = co_await runtime->with_timeout(*call, kRequestLimit);
      if (result) call.reset();
      if (result && result->ok()) {
        core::log::info(kLogTarget, "IBus engine {}d", verb);
        if (active) {
          shared->activated_pid = handles->status.borrow().pid;
          shared->activated = true;
          notify_changed(*shared);
        }
        break;
      }
      const auto level = attempt <= 4 ? core::log::Level::Warn : core::log::Level::Debug;
      if (!result) {
        core::log::log(level, kLogTarget, "IBus {} (attempt {}): no answer from the engine in 3 s", verb, attempt);
      } else {
        core::log::log(level, kLogTarget, "IBus {} (attempt {}): {}", verb, attempt, result->error().text());
      }
      co_await runtime->sleep(std::chrono::milliseconds(200 * std::min(attempt, 10)));
    }
  }
}

// --- diagnostics and shutdown ---

nlohmann::ordered_json to_json(const ImeDiagnostics& diagnostics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = diagnostics.state;
  out["message"] = diagnostics.message;
  out["warnings"] = diagnostics.warnings;
  out["engine"] = diagnostics.engine;
  out["active"] = diagnostics.active;
  out["global_engine"] = diagnostics.global_engine;
  return out;
}

namespace {

// Not counted in `calls_out`: the engine may leave in the middle of it.
Task<void> note_status(std::shared_ptr<SinkShared> shared, ImeClient handles, core::Sender<core::Unit> answered) {
  auto status = co_await ime::client::get_status(handles);
  if (status.ok()) note_active(*shared, status.value().active, status.value().global_engine);
  shared->status_asked = false;
  answered.send(core::Unit{});
}

// Asks the engine for its status, one question at a time, and waits for the
// answer briefly: the report tells what the engine said last, fresh or not.
void refresh_status(const std::shared_ptr<SinkShared>& shared, const ImeClient& handles) {
  if (shared->status_asked.exchange(true)) return;
  auto [sender, receiver] = core::make_channel<core::Unit>(1);
  shared->runtime->spawn(note_status(shared, handles, sender));
  receiver.recv_timeout(kStatusWait);
}

}  // namespace

ImeDiagnostics diagnostics(const ImeSink& sink) {
  SinkShared& shared = *sink.shared();
  SinkState snapshot;
  {
    std::lock_guard lock(shared.state_mutex);
    snapshot = shared.state;
  }
  ImeDiagnostics report;
  report.engine = engine_line(shared);
  {
    std::lock_guard lock(shared.warnings_mutex);
    report.warnings = shared.warnings;
  }
  switch (snapshot.kind) {
    case SinkState::Kind::Starting:
      report.state = "starting";
      report.message = "Starting the Quorvane input method\u2026";
      break;
    case SinkState::Kind::Unavailable:
      report.state = "unavailable";
      report.message = snapshot.reason;
      break;
    case SinkState::Kind::Ready: {
      report.state = "ready";
      report.message = "Words go into the focused field through IBus.";
      if (auto late = late_for(shared)) {
        report.message = fmt::format(
            "The Quorvane input method has not answered for {} s: words wait until it does.", late->count());
      } else {
        refresh_status(sink.shared(), *snapshot.handles);
      }
      std::lock_guard lock(shared.known_mutex);
      report.active = shared.known_active;
      report.global_engine = shared.known_global_engine;
      break;
    }
  }
  return report;
}

void shutdown(const ImeSink& sink) {
  SinkShared& shared = *sink.shared();
  auto handles = ready_handles(shared);
  std::optional<ime::supervisor::Supervisor> supervisor;
  {
    std::lock_guard lock(shared.supervisor_mutex);
    supervisor = std::move(shared.supervisor);
    shared.supervisor.reset();
  }
  auto [done_sender, done_receiver] = core::make_channel<core::Unit>(1);
  shared.runtime->spawn(shutdown_task(sink.shared(), std::move(handles), std::move(supervisor), done_sender));
  done_receiver.recv_timeout(kShutdownLimit);
}

}  // namespace sink
