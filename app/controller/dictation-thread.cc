// The thread "dictation-{n}" of each run and the handling of every engine event.
#include <thread>

#include "app/controller/internal.h"
#include "app/controller/text.h"
#include "core/log.h"
#include "core/thread.h"

namespace controller {

using status::Phase;

namespace {

bool waits_for_field(Phase phase) { return phase == Phase::PausedFocus || phase == Phase::NoField; }

// Words that arrive after the session failed go to the pill and the history,
// never into a field: the error stays on the pill until the user acts.
void keep_after_failure(Shared& c, const std::string& text, bool last) {
  ControllerState& s = c.state;
  if (!s.started_at_ms) return;  // already recorded: the user has dealt with it
  s.committed += text;
  s.pending += text;
  if (last) {
    record_dictation(c);
    // A dismissed pill no longer offers the text; the history holds it.
    if (s.phase != Phase::Error) s.pending.clear();
  }
  publish(c);
}

void on_update(Shared& c, Lock& lock, EngineEvent::Update& update) {
  ControllerState& s = c.state;
  if (s.speech_failed) return keep_after_failure(c, update.committed, false);
  s.committed += update.committed;
  s.tentative = std::move(update.tentative);
  const FocusInfo focus = s.focus;

  if (s.write_like_me) {
    // Nothing is typed while listening; the target is chosen now.
    if (!s.target && focus.has_text_focus && !is_secret(focus)) {
      log_target(c, focus);
      requeue_pending(c);
    }
    set_phase(c, s.committed.empty() && s.tentative.empty() ? Phase::Listening : Phase::Writing);
    publish(c);
    return;
  }

  s.pending += update.committed;
  if (!waits_for_field(s.phase) ||
      (focus.has_text_focus && (!s.target || same_field(*s.target, focus)))) {
    const std::optional<DeliveryOutcome> outcome = try_deliver(c, lock, focus);
    if (!outcome) return;
    apply_delivery(c, *outcome);
  }
  publish(c);
}

void on_final(Shared& c, Lock& lock, EngineEvent::Final& final) {
  ControllerState& s = c.state;
  if (s.speech_failed) return keep_after_failure(c, final.text, true);

  if (s.write_like_me && (!is_blank(s.committed) || !is_blank(final.text))) {
    s.committed += final.text;
    s.tentative.clear();
    end_session(s);
    if (!s.stop_requested_at) s.stop_requested_at = Clock::now();
    set_phase(c, Phase::Rewriting);
    publish(c);
    spawn_rewrite_worker(c, lock, format_for_target(trim(s.committed), false), s.session, s.terminal);
    return;
  }

  s.committed += final.text;
  s.pending += final.text;
  s.tentative.clear();
  end_session(s);
  if (!s.stop_requested_at) s.stop_requested_at = Clock::now();
  const std::optional<DeliveryOutcome> outcome = try_deliver(c, lock, s.focus);
  if (!outcome) return;
  if (*outcome == DeliveryOutcome::Ok && !clear_target_preedit(c, lock)) return;
  apply_delivery(c, *outcome);
  if (s.voice_ignored && is_blank(s.committed)) {
    s.note = "Not your voice, nothing typed";
    store_done_quietly(c);
    schedule_idle(c, s.status_gen, c.timings.note_hold);
  }
  publish(c);
  core::log::info(kLogTarget, "dictation finished: {} words, phase {}", count_words(s.committed),
                  status::debug_name(s.phase));
}

void on_level(Shared& c, float level) {
  ControllerState& s = c.state;
  const auto now = Clock::now();
  if (now - s.last_level_at < c.timings.level_interval) return;
  s.last_level_at = now;
  c.host->level(level);
}

void on_error(Shared& c, EngineError error) {
  ControllerState& s = c.state;
  core::log::error(kLogTarget, "speech error: {}", error.message);
  c.engine->stop();
  end_session(s);
  s.tentative.clear();
  s.error = std::move(error);
  if (s.mic_test) {
    record_dictation(c);
  } else {
    // The session may still send its last words; the dictation is recorded
    // with them when they come or when the run ends.
    s.speech_failed = true;
  }
  set_phase(c, Phase::Error);
  schedule_idle(c, s.status_gen, c.timings.idle_after_error);
  publish(c);
}

void on_ignored_voice(Shared& c, std::uint32_t count) {
  ControllerState& s = c.state;
  s.ignored_until = Clock::now() + c.timings.ignored_voice_window;
  s.voice_ignored = true;
  s.ignored_count += count;
  publish(c);
  spawn_ignored_voice_timer(c, s.session);
}

// The engine closed the channel: finish the run, then keep polling while its
// text waits for a field.
void finish_run(const Controller& c, std::uint64_t run) {
  {
    Lock delivering(c->delivery);
    Lock lock(c->mutex);
    ControllerState& s = c->state;
    if (s.session == run) {
      if (s.mic_test) {
        s.mic_test = false;
        publish(*c);
      } else if (s.session_active) {
        // Ended without a final text: deliver the rest as finished.
        end_session(s);
        s.tentative.clear();
        lock.unlock();
        const FocusInfo focus = read_focus(*c, lock);
        const std::optional<DeliveryOutcome> outcome =
            s.session == run ? try_deliver(*c, lock, focus) : std::nullopt;
        if (outcome) apply_delivery(*c, *outcome);
        publish(*c);
      } else if (s.speech_failed && s.started_at_ms) {
        keep_after_failure(*c, {}, true);
      }
    }
  }
  for (;;) {
    std::this_thread::sleep_for(c->timings.poll);
    Lock delivering(c->delivery);
    Lock lock(c->mutex);
    const ControllerState& s = c->state;
    if (s.session != run || s.session_active || !holds_words(s) || !waits_for_field(s.phase)) return;
    resume_after_focus(*c, lock);
  }
}

void run_dictation(const Controller& c, EngineReceiver& events, std::uint64_t run) {
  for (;;) {
    core::RecvStatus why = core::RecvStatus::Timeout;
    std::optional<EngineEvent> event = events.recv_timeout(c->timings.poll, &why);
    if (event) {
      Lock delivering(c->delivery);
      Lock lock(c->mutex, std::defer_lock);
      // Words are typed where the focus is: it is read before the event is applied.
      if (std::holds_alternative<EngineEvent::Update>(event->value) ||
          std::holds_alternative<EngineEvent::Final>(event->value)) {
        (void)read_focus(*c, lock);
      } else {
        lock.lock();
      }
      if (c->state.session == run) handle_engine_event(*c, lock, std::move(*event));
    } else if (why == core::RecvStatus::Timeout) {
      Lock delivering(c->delivery);
      Lock lock(c->mutex);
      if (c->state.session == run) resume_after_focus(*c, lock);
    } else {
      finish_run(c, run);
      return;
    }
  }
}

}  // namespace

void handle_engine_event(Shared& c, Lock& lock, EngineEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EngineEvent::Update>) {
          on_update(c, lock, e);
        } else if constexpr (std::is_same_v<E, EngineEvent::Final>) {
          on_final(c, lock, e);
        } else if constexpr (std::is_same_v<E, EngineEvent::Level>) {
          on_level(c, e.value);
        } else if constexpr (std::is_same_v<E, EngineEvent::Error>) {
          on_error(c, std::move(e));
        } else {
          on_ignored_voice(c, e.count);
        }
      },
      event.value);
}

core::Result<void, std::string> spawn_dictation_thread(const Controller& c, EngineReceiver receiver,
                                                       std::uint64_t run) {
  // std::function needs a copyable body; the receiver is move-only.
  auto events = std::make_shared<EngineReceiver>(std::move(receiver));
  auto started =
      core::thread::detach(fmt::format("dictation-{}", run), [c, events, run] { run_dictation(c, *events, run); });
  if (!started.ok()) core::log::error(kLogTarget, "spawn dictation thread: {}", started.error());
  return started;
}

}  // namespace controller
