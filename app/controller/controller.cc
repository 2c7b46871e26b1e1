// Building the controller, its status, publishing, and starting and stopping
// dictations and the microphone test.
#include "app/controller/controller.h"

#include <thread>

#include "app/controller/internal.h"
#include "core/log.h"
#include "core/thread.h"

namespace controller {

using status::Phase;

// A clock set before 1970 gives a negative count, which would turn into a huge number when cast to
// unsigned; it is reported as 0 instead.
std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

namespace {

std::optional<std::string> error_page(const std::optional<EngineError>& error) {
  if (!error) return std::nullopt;
  return error->about_speech_model ? "speech" : "diagnostics";
}

bool waits_for_field(Phase phase) { return phase == Phase::PausedFocus || phase == Phase::NoField; }

}  // namespace

// A failure is logged here and also returned, so callers only have to decide what to do without
// the thread.
core::Result<void, std::string> spawn_worker(std::function<void()> body) {
  auto started = core::thread::detach("", std::move(body));
  if (!started.ok()) core::log::error(kLogTarget, "failed to spawn thread: {}", started.error());
  return started;
}

bool is_secret(const FocusInfo& focus) {
  return focus.purpose == kPurposePassword || focus.purpose == kPurposePin;
}

// Raises the status generation only on a real change. Callers that schedule an idle read the
// generation after this call, so that they hold the new phase's number.
void set_phase(Shared& c, Phase phase) {
  ControllerState& s = c.state;
  if (s.phase == phase) return;
  core::log::debug(kLogTarget, "phase {} → {}", status::debug_name(s.phase), status::debug_name(phase));
  s.phase = phase;
  ++s.status_gen;
}

// Unlike set_phase this raises the generation even when the phase is already Done, and writes no
// log line.
void store_done_quietly(Shared& c) {
  c.state.phase = Phase::Done;
  ++c.state.status_gen;
}

// Reads the shared state, so the mutex must be held. Values that depend on the engine, the sink or
// the time are asked for afresh on each call.
status::Status build_status(Shared& c) {
  const ControllerState& s = c.state;
  status::Status out;

  // Focus details are filled in only when a paused dictation has something to place; otherwise
  // they keep their defaults.
  if (waits_for_field(s.phase) && (!s.pending.empty() || s.session_active)) {
    // The focus as last read: reading it here would wait on the input method.
    const FocusInfo& focus = s.focus;
    // Words held at a password field are never typed, whatever has the focus
    // now. Words that may have been typed go where the user says, their own
    // field too, and only by the pill's button: the shortcut dictates.
    out.can_put_here = focus.has_text_focus && (!s.target || !same_field(*s.target, focus) || s.holds_maybe_typed) &&
                       !is_secret(focus) && !s.secret_held;
    // Finished text that never had a field waits for whichever one the user
    // presses the shortcut in; text bound to a field, for that application.
    const bool for_this_field = s.target ? s.target_client && *s.target_client == focus.client : !s.session_active;
    // Example: text bound to gtk3-im:gedit waits. In another gedit field both the button and the
    // shortcut can place it; in gtk3-im:kate only the button can.
    out.shortcut_puts_here = out.can_put_here && for_this_field && !s.holds_maybe_typed;
    if (!focus.client.empty()) out.focus_client = focus.client;
  }
  out.finishing = s.stop_requested_at.has_value() && s.session_active;
  out.loading = s.session_active && c.engine->is_loading();
  out.sink = c.sink->describe();
  out.sink_injects = c.sink->injects();
  out.sink_typing = c.sink->typing();
  out.speech = c.engine->name();
  // Worked out from the time of the call, so the indicator goes dark for listeners only when
  // something publishes after the deadline.
  out.ignored_voice = s.session_active && s.ignored_until && Clock::now() < *s.ignored_until;
  out.rewrite = s.write_like_me && (s.session_active || s.phase == Phase::Rewriting);
  // The wish to hide stays stored, but it is not reported while the dictation is paused or failed,
  // so the pill comes back when the user is needed.
  out.hidden = s.hidden && (s.phase == Phase::Listening || s.phase == Phase::Writing ||
                            s.phase == Phase::Done || s.phase == Phase::Rewriting);
  out.error_page = error_page(s.error);
  out.pending_words = count_words(s.pending);
  out.word_count = count_words(s.committed);
  out.phase = s.phase;
  out.session_active = s.session_active;
  out.mic_test = s.mic_test;
  out.reason = s.reason;
  out.started_at_ms = s.started_at_ms;
  out.pending = s.pending;
  if (s.error) out.error = s.error->message;
  out.note = s.note;
  out.target_client = s.target_client;
  return out;
}

// Sends the status first and the transcript second, each only when it differs from the last one
// sent. The mutex must be held, since the remembered values are part of the state.
void publish(Shared& c) {
  ControllerState& s = c.state;
  status::Status next = build_status(c);
  if (!s.last_status || *s.last_status != next) {
    c.host->state(next);
    s.last_status = std::move(next);
  }
  status::Transcript transcript{s.committed, s.tentative};
  if (!s.last_transcript || *s.last_transcript != transcript) {
    c.host->transcript(transcript);
    s.last_transcript = std::move(transcript);
  }
}

Controller create(std::shared_ptr<SpeechEngine> engine, std::shared_ptr<TextSink> sink,
                  std::shared_ptr<ControllerHost> host, ControllerTimings timings) {
  auto c = std::make_shared<Shared>(std::move(engine), std::move(sink), std::move(host), timings);
  c->self = c;
  // Counts as a sent level, so one that arrives within the first level interval is dropped.
  c->state.last_level_at = Clock::now();
  return c;
}

namespace {

// Sets the phase before reading the generation for the idle timer. Waiting text is left alone, and
// the message is moved out only after the publish.
VoidResult fail_start(Shared& c, EngineError error) {
  ControllerState& s = c.state;
  core::log::error(kLogTarget, "speech start failed: {}", error.message);
  s.error = error;
  set_phase(c, Phase::Error);
  schedule_idle(c, s.status_gen, c.timings.idle_after_error);
  publish(c);
  return core::err(std::move(error).message);
}

// Starts the run's thread while the mutex is held (it waits for the mutex
// before it acts); when none can start, the engine's session ends unread.
core::Result<void, EngineError> start_run_thread(const Controller& c, EngineReceiver receiver) {
  // The thread gets the number the run is about to have; callers raise the session only after this
  // succeeds, still under the same lock.
  auto spawned = spawn_dictation_thread(c, std::move(receiver), c->state.session + 1);
  if (spawned.ok()) return {};
  c->engine->stop();
  return core::err(thread_error(spawned.error()));
}

// Everything that can fail comes before the old dictation's state is cleared, so a failed start
// loses no waiting text. A start during a session or a rewrite returns success and does nothing.
VoidResult start_run(const Controller& c, SessionRequest request, bool write_like_me, bool practice) {
  Lock lock(c->mutex);
  ControllerState& s = c->state;
  if (s.session_active || s.phase == Phase::Rewriting) return {};

  c->sink->set_active(true);
  request.recognize = true;
  auto started = c->engine->start(request);
  if (!started.ok()) return fail_start(*c, std::move(started).error());
  if (auto thread = start_run_thread(c, std::move(started).value()); !thread.ok()) {
    return fail_start(*c, std::move(thread).error());
  }

  // Must come before the resets below, which wipe the previous dictation's text.
  record_dictation(*c);
  if (s.secret_held || s.holds_maybe_typed) {
    core::log::info(kLogTarget, "held text {} not carried (kept in History)",
                    s.secret_held ? "of a password field" : "that may have been typed");
    s.pending.clear();
  }
  s.maybe_typed.clear();
  s.holds_maybe_typed = false;
  // Waiting text moves into the new run together with the client it was meant for. Text from a
  // password field, or text that may have been typed, was cleared above so that it cannot be
  // carried.
  s.carry = std::move(s.pending);
  s.pending.clear();
  s.carry_client = std::move(s.target_client);
  s.target_client.reset();

  ++s.session;
  s.session_active = true;
  s.mic_test = false;
  s.target.reset();
  s.focus_known = false;
  s.terminal = false;
  s.tentative.clear();
  s.committed.clear();

  s.started_at_ms = wall_clock_ms();
  s.started = Clock::now();
  s.ended.reset();
  s.stop_requested_at.reset();
  s.typed_any = false;
  s.copied = false;
  s.reason.reset();
  s.error.reset();
  s.note.reset();
  s.ignored_until.reset();
  s.voice_ignored = false;
  s.ignored_count = 0;
  s.write_like_me = write_like_me;
  s.practice = practice;
  s.spoken.reset();
  s.hidden = false;
  s.speech_failed = false;
  s.secret_held = false;

  set_phase(*c, Phase::Listening);
  publish(*c);
  core::log::info(kLogTarget, "dictation started (session {}, model {}{})", s.session, request.model_id,
                  write_like_me ? ", write like me" : practice ? ", practice field" : "");
  return {};
}

}  // namespace

VoidResult start_dictation(const Controller& c, SessionRequest request, bool write_like_me) {
  return start_run(c, std::move(request), write_like_me, false);
}

VoidResult start_practice_dictation(const Controller& c, SessionRequest request) {
  return start_run(c, std::move(request), false, true);
}

void stop_dictation(const Controller& c) {
  {
    Lock lock(c->mutex);
    ControllerState& s = c->state;
    if (!s.session_active) return;
    core::log::info(kLogTarget, "dictation stop requested (session {})", s.session);
    // Only the first request sets the time; later ones are still passed on to the engine.
    if (!s.stop_requested_at) s.stop_requested_at = Clock::now();
    publish(*c);
  }
  // Called after the mutex is released.
  c->engine->stop();
}

// Waiting text that fits the focused field comes first, then starting, then stopping. Each step
// takes the mutex for itself, so the state can change in between; starting and stopping check the
// session again under their own lock.
VoidResult toggle(const Controller& c, SessionRequest request, bool write_like_me) {
  if (status(c).shortcut_puts_here) {
    (void)put_here(c);
    return {};
  }
  if (!is_session_active(c)) return start_dictation(c, std::move(request), write_like_me);
  stop_dictation(c);
  return {};
}

VoidResult mic_test(const Controller& c, bool on, SessionRequest request) {
  Lock lock(c->mutex);
  ControllerState& s = c->state;
  if (s.session_active) return core::err(std::string("dictation is running"));
  if (!on) {
    if (!s.mic_test) return {};
    s.mic_test = false;
    publish(*c);
    lock.unlock();
    c->engine->stop();
    return {};
  }
  request.recognize = false;
  auto started = c->engine->start(request);
  if (!started.ok()) return core::err(std::move(started).error().message);
  if (auto thread = start_run_thread(c, std::move(started).value()); !thread.ok()) {
    core::log::error(kLogTarget, "microphone test: {}", thread.error().message);
    return core::err(std::move(thread).error().message);
  }
  // A new number even when a test was already running, which cuts off the events of the run it
  // replaces.
  ++s.session;
  s.mic_test = true;
  publish(*c);
  return {};
}

// Lets go of a session without a target, or of words left from an earlier one. A session that has
// a target is left running.
void reset(const Controller& c) {
  bool was_active = false;
  {
    Lock lock(c->mutex);
    ControllerState& s = c->state;
    was_active = s.session_active;
    if (s.session_active && s.target) return;
    if (s.session_active) {
      end_session(s);
      // Raising the number makes the abandoned run's later events count as stale.
      ++s.session;
    }
    if (!was_active && !holds_words(s)) return;
    record_dictation(*c);
    let_go(s);
    s.tentative.clear();
    reset_to_idle(*c);
    publish(*c);
  }
  // Relies on the value saved before end_session changed the state.
  if (was_active) c->engine->stop();
}

status::Status status(const Controller& c) {
  Lock lock(c->mutex);
  return build_status(*c);
}

status::Transcript transcript(const Controller& c) {
  Lock lock(c->mutex);
  return {c->state.committed, c->state.tentative};
}

bool is_session_active(const Controller& c) {
  Lock lock(c->mutex);
  return c->state.session_active;
}

// Turns false at the first stop request, while is_session_active stays true until the session has
// ended.
bool is_dictating(const Controller& c) {
  Lock lock(c->mutex);
  return c->state.session_active && !c->state.stop_requested_at;
}

const std::shared_ptr<SpeechEngine>& speech_engine(const Controller& c) { return c->engine; }
const std::shared_ptr<TextSink>& text_sink(const Controller& c) { return c->sink; }

}  // namespace controller
