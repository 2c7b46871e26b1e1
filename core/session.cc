// The session handle and its thread "quorvane-asr": start, model hand-over,
// stop, join, cancel, and the pump that feeds audio messages into the state.
#include "core/session.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/closing-vad.h"
#include "core/log.h"
#include "core/session-state.h"
#include "core/thread.h"

namespace core::session {
namespace {

constexpr std::string_view kTarget = "quorvane_core::session";
// Upper bound on one wait of the pump: with no audio arriving, the loop in run_session wakes about
// ten times a second and waits again.
constexpr auto kReceiveWait = std::chrono::milliseconds(100);

// The start time is captured by value, so the clock keeps working after the handle it was made for
// has been moved.
Clock steady_clock_since(std::chrono::steady_clock::time_point started) {
  return [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
}

// The model is an argument, not a capture, so one decoder serves whichever model the caller
// passes.
Decoder default_decoder() {
  return [](const asr::LoadedModel& model, std::span<const float> samples) {
    return asr::decode(*model.recognizer, samples);
  };
}

// Takes the thread, waits for it and hands back its text.
std::string take_thread(SessionHandle& handle) {
  // A second stop, join or cancel ends here with an empty string, because the first one took the
  // thread.
  if (!handle.thread) return {};
  std::thread thread = std::move(*handle.thread);
  // Moving out of an optional leaves it engaged with an empty std::thread; the reset is what marks
  // the session as taken.
  handle.thread.reset();
  if (thread.joinable()) thread.join();
  // After the join the promise is already fulfilled, so get() does not wait. It also makes the
  // future invalid, so the text can be fetched once.
  if (!handle.result.valid()) return {};
  return handle.result.get();
}

// What the thread owns; shared so the thread body stays copyable.
struct ThreadPayload {
  ThreadPayload(SessionState s, audio::AudioHandle a) : state(std::move(s)), audio(std::move(a)) {}
  SessionState state;
  audio::AudioHandle audio;
  std::promise<std::string> result;
};

}  // namespace

SessionHandle::SessionHandle(SessionHandle&& other) noexcept
    : source(std::move(other.source)),
      started(other.started),
      audio_stop(std::move(other.audio_stop)),
      model_slot(std::move(other.model_slot)),
      cancel(std::move(other.cancel)),
      stats(std::move(other.stats)),
      clock(std::move(other.clock)),
      thread(std::move(other.thread)),
      result(std::move(other.result)),
      events(std::move(other.events)) {
  // Without the reset `other.thread` would still test true, and the destructor of `other` would go
  // through cancel for a thread it no longer owns.
  other.thread.reset();
}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
  if (this == &other) return *this;
  // Ends the session held so far and blocks until its thread is joined; assigning over a joinable
  // std::thread would terminate the process. The qualifier is needed because the member `cancel`
  // hides the function.
  if (thread) session::cancel(*this);
  source = std::move(other.source);
  started = other.started;
  audio_stop = std::move(other.audio_stop);
  model_slot = std::move(other.model_slot);
  cancel = std::move(other.cancel);
  stats = std::move(other.stats);
  clock = std::move(other.clock);
  thread = std::move(other.thread);
  other.thread.reset();
  result = std::move(other.result);
  events = std::move(other.events);
  return *this;
}

SessionHandle::~SessionHandle() {
  // Destroying a joinable std::thread terminates the process, so the destructor blocks until the
  // session has ended.
  if (thread) session::cancel(*this);
}

// The detector sits behind a shared_ptr, so copies of the returned callable feed one and the same
// detector state. Finished segments are popped unread after each call, which keeps its queue from
// growing.
VoiceDetector make_detector(asr::Vad vad) {
  auto detector = std::make_shared<asr::ClosingVad>(std::move(vad));
  return [detector](std::span<const float> samples) {
    // Only the speech flag matters here.
    const bool detected = detector->accept(samples);
    while (!detector->vad().empty()) detector->vad().pop();
    return detected;
  };
}

std::string run_session(SessionState state, audio::AudioHandle audio) {
  const auto cancel_flag = state.shared().cancel;
  bool cancelled = false;
  std::vector<audio::AudioMessage> batch;
  for (;;) {
    RecvStatus status = RecvStatus::Timeout;
    // `status` tells the two empty results apart: Closed ends the loop, a timeout only starts
    // another wait.
    auto first = audio.messages.recv_timeout(kReceiveWait, &status);
    if (!first) {
      if (status == RecvStatus::Closed) break;
      continue;
    }
    // Checked once per batch, before anything is queued for the state: the message just received
    // is dropped, and a cancel set during a batch is seen here at the next message.
    if (cancel_flag->load()) {
      cancelled = true;
      break;
    }
    // What is queued now is one batch, so at most one decode runs per batch.
    // Messages that arrive meanwhile wait for the next one: a source that keeps
    // up with the drain (a file read at full speed) cannot hold decodes off.
    batch.clear();
    batch.push_back(std::move(*first));
    // The count is read once, before the loop. With 7 messages waiting, the batch holds 8 and
    // after_batch runs once for all of them.
    for (std::size_t queued = audio.messages.pending(); queued > 0; --queued) {
      auto more = audio.messages.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (const auto& message : batch) state.on_message(message);
    state.after_batch();
  }
  state.audio_closed();
  {
    // Releasing the handle stops the source and waits for its thread.
    audio::AudioHandle released = std::move(audio);
  }
  // The flag is read again because a cancel may arrive while the source's thread is being waited
  // for; finish must not run then.
  if (!cancelled && !cancel_flag->load()) state.finish();
  return state.take_text();
}

CoreResult<SessionHandle> start(const asr::LoadedModel& model, audio::AudioHandle audio, SessionConfig config) {
  return start(model, std::move(audio), std::move(config), SessionHooks{});
}

CoreResult<SessionHandle> start(const asr::LoadedModel& model, audio::AudioHandle audio, SessionConfig config,
                                SessionHooks hooks) {
  // Done before the thread exists, so a detector that fails to load returns an error with nothing
  // to stop or join. `config.vad` is read here because `config` is moved away below.
  auto vad = asr::create_vad(model.vad_model_path, config.vad);
  if (!vad) return err(std::move(vad).error());
  VoiceDetector detector = make_detector(std::move(*vad));

  auto [sender, receiver] = make_channel<SessionEvent>();
  SessionShared shared;
  // The session adopts the audio handle's own stop flag, which lets stop and cancel reach the
  // source after the audio handle has moved into the thread.
  shared.audio_stop = audio.stop;

  SessionHandle handle;
  handle.source = audio.description;
  handle.started = std::chrono::steady_clock::now();
  handle.audio_stop = shared.audio_stop;
  handle.model_slot = shared.model_slot;
  handle.cancel = shared.cancel;
  handle.stats = shared.stats;
  // The state gets a copy of this same clock, so the time written by stop and the times taken by
  // the session count from one zero.
  handle.clock = hooks.clock ? hooks.clock : steady_clock_since(handle.started);
  handle.events = std::move(receiver);

  SessionState state(model, std::move(config), std::move(sender), std::move(detector), shared,
                     hooks.decoder ? std::move(hooks.decoder) : default_decoder(), handle.clock,
                     std::move(hooks.scorer));
  auto payload = std::make_shared<ThreadPayload>(std::move(state), std::move(audio));
  // The future is taken before the spawn, since the payload belongs to the new thread from then
  // on.
  handle.result = payload->result.get_future();
  auto spawned = thread::spawn("quorvane-asr", [payload] {
    std::string text;
    try {
      // Both are moved into the call, so they are destroyed when it ends and not with the payload.
      // An exception must not leave the lambda, as that would terminate the process.
      text = run_session(std::move(payload->state), std::move(payload->audio));
    } catch (const std::exception& e) {
      log::error(kTarget, "session thread failed: {}", e.what());
      text.clear();
    } catch (...) {
      log::error(kTarget, "session thread failed");
      text.clear();
    }
    // Reached on success and after a caught exception alike, so a caller that has joined finds a
    // value, empty after a failure.
    payload->result.set_value(std::move(text));
  });
  if (!spawned) return err(CoreError::other(std::move(spawned).error()));
  handle.thread = std::move(*spawned);
  return handle;
}

void set_model(SessionHandle& handle, asr::LoadedModel model) {
  if (!handle.model_slot) return;
  std::optional<asr::LoadedModel> unused;
  {
    std::lock_guard lock(handle.model_slot->mutex);
    // If models A and B are set before either is taken, the second call gets A back in `unused`
    // and leaves B waiting.
    unused = std::exchange(handle.model_slot->model, std::move(model));
  }
  // A model that waited and was never used is released outside the lock.
}

std::string stop(SessionHandle& handle) {
  if (handle.thread && handle.stats) {
    const double now = handle.clock ? handle.clock() : 0.0;
    std::lock_guard lock(handle.stats->mutex);
    // Keeps the time of the first stop; the time is noted before the flag is raised, so it
    // excludes the wait for the last decode.
    if (!handle.stats->stats.stopped_secs) handle.stats->stats.stopped_secs = now;
  }
  // `cancel` stays untouched, which lets run_session drain the remaining audio and call finish.
  if (handle.audio_stop) handle.audio_stop->store(true);
  return take_thread(handle);
}

// Raises no flag, so it blocks until the audio channel closes or another holder of the flags ends
// the session.
std::string join(SessionHandle& handle) { return take_thread(handle); }

void cancel(SessionHandle& handle) {
  // Must precede the audio stop: once the source closes the channel, run_session tests this flag
  // to decide whether to call finish.
  if (handle.cancel) handle.cancel->store(true);
  if (handle.audio_stop) handle.audio_stop->store(true);
  (void)take_thread(handle);
}

SessionStats stats(const SessionHandle& handle) {
  if (!handle.stats) return {};
  // The figures are copied while the lock is held, so the caller gets one consistent snapshot that
  // later updates do not touch.
  std::lock_guard lock(handle.stats->mutex);
  return handle.stats->stats;
}

}  // namespace core::session
