#pragma once
// The sink's shared state and the pieces its files share: the readiness
// state, the activation queue, the tasks that run on the sink's runtime.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/sink/sink.h"
#include "core/channel.h"
#include "core/result.h"
#include "ime/async.h"
#include "ime/client.h"
#include "ime/runtime.h"
#include "ime/supervisor.h"

namespace sink {

inline constexpr char kLogTarget[] = "quorvane_lib::sink";

struct SinkState {
  enum class Kind { Starting, Ready, Unavailable };
  Kind kind = Kind::Starting;
  std::optional<ime::client::ImeClient> handles;  // Ready
  std::string reason;                             // Unavailable

  static SinkState ready(ime::client::ImeClient handles) { return {Kind::Ready, std::move(handles), {}}; }
  static SinkState unavailable(std::string reason) { return {Kind::Unavailable, std::nullopt, std::move(reason)}; }
};

// One engine call whose caller waits a bounded time. An answer that comes
// after the caller gave up is kept here: the call was late, and the engine
// did not answer meanwhile.
template <class T>
struct Call {
  std::mutex mutex;
  bool given_up = false;
  std::optional<T> late_answer;
};

// The activation commands, on the loop thread: queued in order, taken one at
// a time by the activation worker.
class ActivationQueue {
 public:
  void push(bool active);
  // The next command; nothing once the queue is closed.
  ime::async::Future<std::optional<bool>> pop();
  bool has_waiting() const { return !queue_.empty(); }
  void close();

 private:
  std::deque<bool> queue_;
  std::optional<ime::async::Promise<std::optional<bool>>> waiter_;
  bool closed_ = false;
};

struct SinkShared {
  std::shared_ptr<ime::Runtime> runtime;
  ActivationQueue activations;  // loop thread only

  std::mutex state_mutex;
  SinkState state;

  std::mutex warnings_mutex;
  std::vector<std::string> warnings;

  std::mutex supervisor_mutex;
  std::optional<ime::supervisor::Supervisor> supervisor;

  std::mutex notice_mutex;
  core::Sender<core::Unit> notices;

  std::mutex on_change_mutex;
  std::shared_ptr<std::function<void()>> on_change;

  std::atomic<bool> desired_active{false};
  // The engine answered the last activation asked for: until then its
  // "no text field" means only that it does not follow the focus yet. It
  // holds for the process that answered (`activated_pid`) only.
  std::atomic<bool> activated{false};
  std::atomic<std::uint32_t> activated_pid{0};
  // The restarted engine process that an activation was last asked for.
  std::atomic<std::uint32_t> reactivated_pid{0};

  // Calls whose caller gave up and that the engine has not answered yet, and
  // since when there have been any: while there are, the engine counts as not
  // answering, and nothing waits on it.
  std::mutex late_mutex;
  int late_calls = 0;
  std::chrono::steady_clock::time_point late_since;

  // A status question is out (diagnostics ask one at a time).
  std::atomic<bool> status_asked{false};

  // What the engine said last, for answers while it does not answer, and
  // whether it said that focus after it answered the last activation.
  std::mutex known_mutex;
  controller::FocusInfo known_focus;
  bool known_focus_active = false;
  bool known_active = false;
  std::string known_global_engine;
  // The ibus-daemon that engine process `daemon_pid` reads the focus
  // through: a process keeps its daemon for its life.
  std::uint32_t daemon_pid = 0;
  std::string daemon;

  // Serial of the last write sent; the engine carries out each once.
  std::atomic<std::uint64_t> write_serial{0};
  // The commits whose caller gave up on their answer, by serial, until the
  // controller has learnt what became of each.
  std::mutex doubts_mutex;
  std::map<controller::WriteId, std::shared_ptr<Call<ime::client::ImeResult<std::string>>>> doubts;

  // The user's IBus engine as the engine reported it; a restarted engine
  // process is told it.
  std::shared_ptr<ime::supervisor::UserEngine> user_engine = std::make_shared<ime::supervisor::UserEngine>();

  // Loop thread only: engine calls still out (also past their caller's time
  // limit), and whether the shutdown has begun. The engine leaves only once
  // no call is out: IBus has crashed when an engine left in the middle of an
  // activation.
  int calls_out = 0;
  bool stopping = false;
};

// Runs an engine call, counted in `calls_out` while it is out.
template <class T>
ime::async::Task<T> counted(std::shared_ptr<SinkShared> shared, ime::async::Task<T> call) {
  ++shared->calls_out;
  T result = co_await std::move(call);
  --shared->calls_out;
  co_return result;
}

// From any thread: queues an activation command for the worker.
void send_activation(const std::shared_ptr<SinkShared>& shared, bool active);
// Calls whose caller gave up are still unanswered: the engine does not answer.
bool engine_late(SinkShared& shared);
// A copy of the engine handles while Ready.
std::optional<ime::client::ImeClient> ready_handles(SinkShared& shared);
void set_state(SinkShared& shared, SinkState state);
void notify_changed(SinkShared& shared);
// Typing is off for good: the engine's peer is not ours.
void mark_unavailable(SinkShared& shared, const ime::client::ImeError& error);
// The engine process now serving has answered the last activation asked for.
bool activated_now(SinkShared& shared, const ime::client::ImeClient& handles);
// `active`: the engine told it after it answered the last activation;
// `engine`: the pid of the engine process that told it.
void note_focus(SinkShared& shared, const ime::client::EngineFocus& focus, bool active, std::uint32_t engine);
void note_active(SinkShared& shared, bool active, const std::string& global_engine);
// The ibus-daemon in a status that engine process `pid` was asked for; kept
// only while that process still serves.
void note_daemon(SinkShared& shared, const ime::client::ImeClient& handles, std::uint32_t pid,
                 const ime::client::ImeEngineStatus& status);

ime::async::Task<void> bring_up(std::shared_ptr<SinkShared> shared);
ime::async::Task<void> run_worker(std::shared_ptr<SinkShared> shared);
ime::async::Task<void> shutdown_task(std::shared_ptr<SinkShared> shared, std::optional<ime::client::ImeClient> handles,
                                     std::optional<ime::supervisor::Supervisor> supervisor,
                                     core::Sender<core::Unit> done);

}  // namespace sink
