// The end of a dictation or a phase: "Write like me" rewriting, notes, the
// pill's close button, the timers, the return to idle and the recording of a
// finished dictation.
#include <thread>

#include "app/controller/internal.h"
#include "app/controller/text.h"
#include "core/log.h"

namespace controller {

using status::Phase;

// The start time doubles as a once-only mark: the first call takes and clears it, so a later call
// for the same dictation adds no second record. Call it before let_go, because the undelivered
// flag depends on the words that still wait.
void record_dictation(Shared& c) {
  ControllerState& s = c.state;
  if (!s.started_at_ms) return;  // recorded already, or none ran
  DictationRecord record;
  record.started_at_ms = *s.started_at_ms;
  s.started_at_ms.reset();
  record.text = format_for_target(trim(s.committed), false);
  if (s.started) {
    // Started at 10.0 s, ended at 14.5 s and closed at 60 s gives 4500. Without an end the span
    // runs up to now.
    record.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s.ended.value_or(Clock::now()) - *s.started).count());
  }
  record.target_client = s.target_client;
  record.spoken = std::move(s.spoken);
  // Moving from an optional leaves it holding a moved-from string, so only the reset empties it.
  s.spoken.reset();
  record.ignored_count = s.ignored_count;
  // Words whose fate nobody could tell are neither typed nor untyped.
  record.maybe_undelivered = s.holds_maybe_typed || !s.maybe_typed.empty();
  // True when the text was copied, when surely nothing was typed, or when words still wait that
  // are surely untyped. With holds_maybe_typed set and nothing copied it is false, and
  // maybe_undelivered is true instead.
  record.undelivered = s.copied || (!s.typed_any && !record.maybe_undelivered) ||
                       (holds_words(s) && !s.holds_maybe_typed);
  c.host->finished(record);
}

void end_session(ControllerState& s) {
  s.session_active = false;
  s.ended = Clock::now();
}

void reset_to_idle(Shared& c) {
  c.state.tentative.clear();
  c.state.note.reset();
  set_phase(c, Phase::Idle);
  c.sink->set_active(false);
}

// A sleeping timer cannot be cancelled, so it carries the generation it was started for: one
// started at 7 does nothing once status_gen is 8. The weak pointer keeps it from holding the
// controller alive.
void schedule_idle(Shared& c, std::uint64_t gen, std::chrono::milliseconds delay) {
  std::weak_ptr<Shared> weak = c.self;
  auto started = spawn_worker([weak, gen, delay] {
    std::this_thread::sleep_for(delay);
    Controller c = weak.lock();
    if (!c) return;
    Lock lock(c->mutex);
    ControllerState& s = c->state;
    if (s.status_gen != gen || s.session_active) return;
    // An error with words still pending stays up, so that the user can still deal with them.
    if (s.phase == Phase::Done || (s.phase == Phase::Error && s.pending.empty())) {
      reset_to_idle(*c);
      publish(*c);
    }
  });
  if (started.ok()) return;
  // The pill cannot go by itself now: it says why until the user closes it.
  if (!c.state.error) c.state.error = thread_error(started.error());
  set_phase(c, Phase::Error);
}

void spawn_ignored_voice_timer(Shared& c, std::uint64_t run) {
  std::weak_ptr<Shared> weak = c.self;
  // A little past the window, so the status computed then shows it dark.
  const auto delay = c.timings.ignored_voice_window + std::chrono::milliseconds(20);
  // Without it the indicator stays lit until the next change.
  (void)spawn_worker([weak, run, delay] {
    std::this_thread::sleep_for(delay);
    Controller c = weak.lock();
    if (!c) return;
    Lock lock(c->mutex);
    if (c->state.session == run) publish(*c);
  });
}

void set_note(Shared& c, const std::string& text, std::chrono::milliseconds hold) {
  c.state.note = text;
  store_done_quietly(c);
  // Read status_gen only after store_done_quietly, which supersedes older timers; an earlier
  // reading would start a timer that is already out of date.
  schedule_idle(c, c.state.status_gen, hold);
}

void show_note(const Controller& c, const std::string& text) {
  Lock lock(c->mutex);
  const ControllerState& s = c->state;
  // Only an idle or done pill takes a note; at other times it is dropped, not queued.
  if (s.session_active || (s.phase != Phase::Idle && s.phase != Phase::Done)) return;
  set_note(*c, text, c->timings.note_hold);
  publish(*c);
}

void show_failure(const Controller& c, const std::string& text) {
  Lock lock(c->mutex);
  ControllerState& s = c->state;
  if (s.session_active || (s.phase != Phase::Idle && s.phase != Phase::Done)) return;
  s.note.reset();
  s.error = EngineError{text};
  set_phase(*c, Phase::Error);
  schedule_idle(*c, s.status_gen, c->timings.idle_after_error);
  publish(*c);
}

void spawn_rewrite_worker(Shared& c, Lock& lock, std::string text, std::uint64_t run, bool terminal) {
  std::weak_ptr<Shared> weak = c.self;
  // The host is held strongly and the controller weakly: the request can run to its end after the
  // controller is gone, and its answer is then dropped.
  std::shared_ptr<ControllerHost> host = c.host;
  auto started = spawn_worker([weak, host = std::move(host), text = std::move(text), run, terminal] {
    // The request may take seconds: no controller lock while it runs.
    auto answer = host->rewrite(text, terminal);
    Controller c = weak.lock();
    if (!c) return;
    Lock delivering(c->delivery);
    Lock lock(c->mutex);
    // Typed as said, closed and started anew, or another run began: drop it.
    if (c->state.session != run || c->state.phase != Phase::Rewriting) return;
    if (answer.ok()) {
      deliver_rewrite(*c, lock, {RewriteResult::Kind::Text, std::move(answer).value()});
    } else {
      deliver_rewrite(*c, lock, {RewriteResult::Kind::Error, std::move(answer).error()});
    }
  });
  if (!started.ok()) deliver_rewrite(c, lock, {RewriteResult::Kind::Error, thread_error(started.error()).message});
}

// A rewrite, its failure and the wish to type as said all end here. For the last two `committed`
// is left alone, so the original words are delivered.
void deliver_rewrite(Shared& c, Lock& lock, RewriteResult result) {
  ControllerState& s = c.state;
  std::optional<std::string> note_text;
  switch (result.kind) {
    case RewriteResult::Kind::Text:
      // Taken before `committed` is overwritten, so the record can hold both versions.
      s.spoken = format_for_target(trim(s.committed), false);
      s.committed = std::move(result.text);
      if (is_blank(s.committed)) note_text = "Nothing left to type";
      break;
    case RewriteResult::Kind::Error:
      core::log::warn(kLogTarget, "write like me: {}", result.text);
      note_text = fmt::format("{}. Typed as said", result.text);
      break;
    case RewriteResult::Kind::AsSaid:
      break;
  }
  s.pending += trim(s.committed);
  // The mutex is free while the focus is read, so a new run may begin there; the number then
  // differs and delivery is skipped.
  const std::uint64_t run = s.session;
  lock.unlock();
  const FocusInfo focus = read_focus(c, lock);
  const std::optional<DeliveryOutcome> outcome = s.session == run ? try_deliver(c, lock, focus) : std::nullopt;
  if (!outcome) return;
  if (*outcome == DeliveryOutcome::Ok && !clear_target_preedit(c, lock)) return;
  apply_delivery(c, *outcome);
  // The note shows only when delivery ended in Done; after a pause "Typed as said" would be
  // untrue.
  if (note_text && s.phase == Phase::Done) {
    // Supersedes the idle timer the delivery started.
    s.note = std::move(note_text);
    ++s.status_gen;
    schedule_idle(c, s.status_gen, c.timings.note_hold);
  }
  publish(c);
  core::log::info(kLogTarget, "write like me: delivered, phase {}", status::debug_name(s.phase));
}

bool type_as_said(const Controller& c) {
  // Held until the delivery step is over: deliver_rewrite lets the mutex go midway, and a rewrite
  // answer arriving then must wait here before it can look at the phase.
  Lock delivering(c->delivery);
  Lock lock(c->mutex);
  if (c->state.phase != Phase::Rewriting) return false;
  core::log::info(kLogTarget, "write like me: typing as said");
  deliver_rewrite(*c, lock, {RewriteResult::Kind::AsSaid, {}});
  return true;
}

// Polls with the mutex free between looks, so the dictation thread can handle the last words. A
// wait of zero looks once; otherwise the deadline may be passed by about one 20 ms sleep.
void finish_for_quit(const Controller& c, std::chrono::milliseconds wait) {
  stop_dictation(c);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    {
      Lock lock(c->mutex);
      if (!c->state.session_active) break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Lock lock(c->mutex);
  ControllerState& s = c->state;
  if (s.session_active) {
    core::log::info(kLogTarget, "quit: the last words did not come in time; keeping what was heard");
    // The tail goes into both strings: `committed` gives the recorded text and `pending` makes it
    // count as waiting. With "one two" typed and " three" tentative, the record is made from "one
    // two three" and marked undelivered.
    s.committed += s.tentative;
    s.pending += s.tentative;
    s.tentative.clear();
    end_session(s);
  }
  // The run's thread, its timers and a rewrite under way drop what follows.
  ++s.session;
  record_dictation(*c);
  let_go(s);
}

// Returns the phase found on entry. Waiting words are given up and recorded, a running session is
// stopped, a rewrite is only hidden, and a finished or failed pill goes idle.
Phase close_pill(const Controller& c) {
  Lock lock(c->mutex);
  ControllerState& s = c->state;
  const Phase before = s.phase;
  const auto log_closed = [&] { core::log::info(kLogTarget, "pill closed ({})", status::debug_name(before)); };

  const bool waiting = (s.phase == Phase::PausedFocus || s.phase == Phase::NoField) &&
                       (s.session_active || holds_words(s));
  if (waiting || (s.phase == Phase::Error && !s.pending.empty())) {
    // Discard what waits: the history keeps it.
    const bool was_active = s.session_active;
    if (was_active) {
      end_session(s);
      ++s.session;  // the run's thread drops what follows
    }
    record_dictation(*c);
    let_go(s);
    s.tentative.clear();
    s.error.reset();
    if (!is_blank(s.committed)) {
      s.note = "Saved to History";
      store_done_quietly(*c);
      schedule_idle(*c, s.status_gen, c->timings.saved_note_hold);
    } else {
      reset_to_idle(*c);
    }
    publish(*c);
    lock.unlock();
    if (was_active) c->engine->stop();
    log_closed();
    return before;
  }

  if (s.session_active) {
    if (!s.stop_requested_at) {
      // Stopping takes the mutex itself, and one thread cannot lock a std::mutex twice.
      lock.unlock();
      stop_dictation(c);
    } else {
      s.hidden = true;  // hidden while the last words are finished
      publish(*c);
    }
  } else if (s.phase == Phase::Rewriting) {
    s.hidden = true;
    publish(*c);
  } else if (s.phase == Phase::Done || s.phase == Phase::Error) {
    reset_to_idle(*c);
    publish(*c);
  }
  log_closed();
  return before;
}

}  // namespace controller
