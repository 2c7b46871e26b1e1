// Delivery into the target field, pausing and resuming with the focus, and
// the pill's "Put it here", "Copy" and the paste action.
#include <thread>
#include <utility>

#include "app/controller/internal.h"
#include "app/controller/text.h"
#include "core/log.h"
#include "ime/client-names.h"

namespace controller {

using status::PauseReason;
using status::Phase;

namespace {

bool waits_for_field(Phase phase) { return phase == Phase::PausedFocus || phase == Phase::NoField; }

std::string_view name_or_none(const std::optional<std::string>& name) {
  return name ? std::string_view(*name) : std::string_view("none");
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::string_view before_hash(std::string_view id) { return id.substr(0, id.find('#')); }

}  // namespace

void log_target(Shared& c, const FocusInfo& focus) {
  ControllerState& s = c.state;
  core::log::info(kLogTarget, "target: {} ({}, purpose {})", focus.client, focus.context_id, focus.purpose);
  s.target = focus;
  s.target_client = focus.client.empty() ? std::nullopt : std::optional<std::string>(focus.client);
  s.terminal = ime::client::is_terminal(focus.purpose, focus.client);
}

void drop_carry(Shared& c) {
  ControllerState& s = c.state;
  if (s.carry.empty()) return;
  // The previous dictation was recorded when this one started.
  core::log::info(kLogTarget, "held text for {} not typed into {} (kept in History)", name_or_none(s.carry_client),
                  name_or_none(s.target_client));
  s.carry.clear();
  s.carry_client.reset();
}

void requeue_pending(Shared& c) {
  ControllerState& s = c.state;
  if (s.carry.empty()) return;
  if (s.carry_client != s.target_client) return drop_carry(c);
  std::string carried = std::exchange(s.carry, {});
  s.carry_client.reset();
  if (white_space_before(carried, carried.size()) == 0) carried += ' ';
  s.pending = carried + s.pending;
}

FocusInfo read_focus(Shared& c, Lock& lock) {
  FocusInfo focus = c.sink->focus();
  lock.lock();
  c.state.focus = focus;
  if (focus.known && c.state.session_active) c.state.focus_known = true;
  return focus;
}

bool holds_words(const ControllerState& s) {
  return !s.pending.empty() || (!s.unanswered.empty() && !s.unanswered_let_go);
}

void let_go(ControllerState& s) {
  s.pending.clear();
  s.carry.clear();
  s.carry_client.reset();
  s.maybe_typed.clear();
  s.holds_maybe_typed = false;
  if (!s.unanswered.empty()) s.unanswered_let_go = true;
}

bool same_field(const FocusInfo& target, const FocusInfo& focus) {
  const bool daemons_known = !target.daemon.empty() && !focus.daemon.empty();
  // The path is the field's own within one daemon, whether a client was named
  // at the first focus-in or only by a restarted engine.
  if (daemons_known && focus.daemon == target.daemon) return focus.context_id == target.context_id;
  if (focus.client != target.client) return false;
  // Another daemon numbers its contexts afresh: only the client's name tells.
  if (daemons_known) return !focus.client.empty();
  // A field whose client is not known has only its path to go by.
  return focus.context_id == target.context_id || (focus.engine != target.engine && !focus.client.empty());
}

void give_back(Shared& c, std::string words, const std::optional<Clock::time_point>& of,
               std::optional<std::string> client) {
  ControllerState& s = c.state;
  if (of == s.started) {
    s.pending = std::move(words) + s.pending;
    return;
  }
  if (s.carry.empty()) s.carry_client = std::move(client);
  s.carry = std::move(words) + s.carry;
  // The dictation has taken what it carried already: these follow.
  if (s.target) requeue_pending(c);
}

namespace {

// Words whose engine process left without telling: the pill offers them once
// the rest of their dictation is typed. A dictation already recorded has them
// in the history.
void set_aside_maybe_typed(Shared& c, std::string words, const std::optional<Clock::time_point>& of) {
  ControllerState& s = c.state;
  if (of != s.started) return;
  if (!s.maybe_typed.empty() && white_space_before(s.maybe_typed, s.maybe_typed.size()) == 0) s.maybe_typed += ' ';
  s.maybe_typed += words;
}

// False while the engine may still type the words of an unanswered commit.
bool settle_unanswered(Shared& c) {
  ControllerState& s = c.state;
  if (s.unanswered.empty()) return true;
  const DeliveryOutcome fate = c.sink->settle(s.unanswered_write);
  if (fate == DeliveryOutcome::Unanswered) return false;
  std::string words = std::move(s.unanswered);
  s.unanswered.clear();
  s.unanswered_write = 0;
  const bool let_go = std::exchange(s.unanswered_let_go, false);
  core::log::info(kLogTarget, "late commit of {} chars: {}", char_count(words),
                  fate == DeliveryOutcome::Ok        ? "typed"
                  : fate == DeliveryOutcome::Unknown ? "may have been typed; held, not sent again"
                  : let_go                           ? "not typed, let go"
                                                     : "not typed, sent again");
  if (fate == DeliveryOutcome::Ok) {
    if (s.unanswered_of == s.started && c.sink->injects()) s.typed_any = true;
  } else if (fate == DeliveryOutcome::Unknown) {
    if (!let_go) set_aside_maybe_typed(c, std::move(words), s.unanswered_of);
  } else if (!let_go) {
    give_back(c, std::move(words), s.unanswered_of, std::move(s.unanswered_client));
  }
  s.unanswered_client.reset();
  return true;
}

}  // namespace

std::optional<DeliveryOutcome> try_deliver(Shared& c, Lock& lock, const FocusInfo& focus) {
  ControllerState& s = c.state;
  if (!s.session_active && !holds_words(s)) return DeliveryOutcome::Ok;
  if (s.practice) {
    s.typed_any = true;
    s.pending.clear();
    return DeliveryOutcome::Ok;
  }
  if (s.secret_held) return DeliveryOutcome::Refused;
  if (s.holds_maybe_typed) return DeliveryOutcome::Unknown;
  if (!focus.known) return DeliveryOutcome::Paused;
  if (!focus.has_text_focus) return DeliveryOutcome::NoField;
  if (is_secret(focus)) {
    if (!s.target && !s.pending.empty()) {
      core::log::info(kLogTarget, "words held at a password field: kept for Copy, never typed");
      s.secret_held = true;
    }
    return DeliveryOutcome::Refused;
  }
  if (!s.target) {
    log_target(c, focus);
    requeue_pending(c);
  } else if (!same_field(*s.target, focus)) {
    return DeliveryOutcome::Paused;
  } else if (focus.engine != s.target->engine) {
    core::log::info(kLogTarget, "same field after the engine restarted: {} → {}", s.target->context_id,
                    focus.context_id);
    log_target(c, focus);
  }
  if (!settle_unanswered(c)) return DeliveryOutcome::Unanswered;

  // The words being typed leave `pending` at once: a dictation started while
  // the sink types must not carry them again. Untyped, they go back.
  HeldBack split = hold_back_trailing_new(s.pending, s.session_active);
  std::string typing = std::move(split.now);
  s.pending = std::move(split.held);
  const std::uint64_t run = s.session;
  const std::optional<Clock::time_point> dictation = s.started;
  const FocusInfo target = *s.target;
  const std::optional<std::string> client = s.target_client;
  // Sent also when empty: that withdraws an earlier preedit.
  std::optional<std::string> shown;
  if (s.session_active) shown = format_for_target(s.pending + s.tentative, s.terminal);
  const std::string text = format_for_target(typing, s.terminal);

  lock.unlock();
  const CommitAnswer answer = typing.empty() ? CommitAnswer{} : c.sink->commit(target, text);
  const DeliveryOutcome typed = answer.outcome;
  const DeliveryOutcome outcome = typed == DeliveryOutcome::Ok && shown ? c.sink->preedit(target, *shown) : typed;
  lock.lock();

  if (typed == DeliveryOutcome::Unanswered) {
    s.unanswered = std::move(typing);
    s.unanswered_write = answer.write;
    s.unanswered_of = dictation;
    s.unanswered_client = client;
  } else if (typed == DeliveryOutcome::Unknown) {
    core::log::info(kLogTarget, "commit of {} chars: may have been typed; held, not sent again", char_count(typing));
    set_aside_maybe_typed(c, std::move(typing), dictation);
  } else if (typed != DeliveryOutcome::Ok) {
    give_back(c, std::move(typing), dictation, client);
  }
  if (s.session != run) return std::nullopt;
  if (typed == DeliveryOutcome::Ok && !typing.empty() && c.sink->injects()) {
    // Overlay-only, the pill takes the words: they reached no application.
    s.typed_any = true;
  }
  return outcome;
}

bool clear_target_preedit(Shared& c, Lock& lock) {
  ControllerState& s = c.state;
  if (!s.target) return true;
  const std::uint64_t run = s.session;
  const FocusInfo target = *s.target;
  lock.unlock();
  c.sink->clear_preedit(target);
  lock.lock();
  return s.session == run;
}

void apply_delivery(Shared& c, DeliveryOutcome outcome) {
  ControllerState& s = c.state;
  switch (outcome) {
    case DeliveryOutcome::Ok:
      if (s.session_active) {
        set_phase(c, s.committed.empty() && s.tentative.empty() ? Phase::Listening : Phase::Writing);
      } else if (!s.maybe_typed.empty()) {
        // All else is typed: the pill offers the words nobody could vouch for.
        core::log::info(kLogTarget, "{} chars that may have been typed wait for Copy or Put it here",
                        char_count(s.maybe_typed));
        s.pending = std::exchange(s.maybe_typed, {}) + s.pending;
        s.holds_maybe_typed = true;
        return apply_delivery(c, DeliveryOutcome::Unknown);
      } else {
        record_dictation(c);
        if (s.phase != Phase::Done) {
          set_phase(c, Phase::Done);
          schedule_idle(c, s.status_gen,
                        c.sink->injects() ? c.timings.idle_after_done : c.timings.idle_after_done_overlay);
        }
      }
      s.reason.reset();
      break;
    case DeliveryOutcome::Paused:
    case DeliveryOutcome::Unanswered:
    case DeliveryOutcome::Unknown: {
      set_phase(c, Phase::PausedFocus);
      const FocusInfo& focus = s.focus;
      const bool moved = focus.has_text_focus && s.target && !same_field(*s.target, focus);
      s.reason = s.holds_maybe_typed ? PauseReason::MaybeTyped
                 : moved             ? PauseReason::FocusMoved
                                     : PauseReason::SinkPaused;
      break;
    }
    case DeliveryOutcome::NoField:
      set_phase(c, Phase::NoField);
      s.reason = s.target ? PauseReason::FocusLost : PauseReason::NoField;
      break;
    case DeliveryOutcome::Refused:
      set_phase(c, Phase::NoField);
      s.reason = PauseReason::Refused;
      break;
  }
}

namespace {

bool ticks(const ControllerState& s) { return waits_for_field(s.phase) && (s.session_active || holds_words(s)); }

}  // namespace

void resume_after_focus(Shared& c, Lock& lock) {
  ControllerState& s = c.state;
  if (!ticks(s)) return;
  lock.unlock();
  const FocusInfo focus = read_focus(c, lock);
  if (!ticks(s)) return;  // delivered, copied or closed meanwhile
  if (s.secret_held) {
    set_phase(c, Phase::NoField);
    s.reason = PauseReason::Refused;
  } else if (s.holds_maybe_typed) {
    // The focus is read only for the pill's "Put it here".
    apply_delivery(c, DeliveryOutcome::Unknown);
  } else if (!focus.known) {
    set_phase(c, Phase::PausedFocus);
    s.reason = PauseReason::SinkPaused;
  } else if (!focus.has_text_focus) {
    set_phase(c, Phase::NoField);
    s.reason = s.target ? PauseReason::FocusLost : PauseReason::NoField;
  } else if ((s.target && !same_field(*s.target, focus)) ||
             (!s.target && !s.session_active && s.focus_known)) {
    // Finished text without a target waits for "Put it here", unless the
    // engine could not tell the focus all the while it ran.
    if (is_secret(focus)) {
      set_phase(c, Phase::NoField);
      s.reason = PauseReason::Refused;
    } else {
      set_phase(c, Phase::PausedFocus);
      s.reason = PauseReason::FocusMoved;
    }
  } else {
    const std::optional<DeliveryOutcome> outcome = try_deliver(c, lock, focus);
    if (!outcome) return;
    // A preview sent before the pause may still show, and the dictation is over.
    if (*outcome == DeliveryOutcome::Ok && !s.session_active && !clear_target_preedit(c, lock)) return;
    if (*outcome == DeliveryOutcome::Ok) core::log::info(kLogTarget, "focus is back: resumed");
    apply_delivery(c, *outcome);
  }
  publish(c);
}

void on_focus_changed(const Controller& c) {
  Lock delivering(c->delivery);
  Lock lock(c->mutex);
  resume_after_focus(*c, lock);
  publish(*c);
}

DeliveryOutcome put_here(const Controller& c) {
  Lock delivering(c->delivery);
  Lock lock(c->mutex, std::defer_lock);
  const FocusInfo focus = read_focus(*c, lock);
  if (!focus.has_text_focus) {
    core::log::info(kLogTarget, "put here: no text field focused");
    return DeliveryOutcome::NoField;
  }
  if (c->state.secret_held) {
    core::log::info(kLogTarget, "put here: the words were held at a password field; not typed");
    return DeliveryOutcome::Refused;
  }
  if (std::exchange(c->state.holds_maybe_typed, false)) {
    core::log::info(kLogTarget, "put here: words that may have been typed, as the user asks");
  }
  log_target(*c, focus);
  // The pill never showed the carried text: it is in the history.
  drop_carry(*c);
  const std::optional<DeliveryOutcome> delivered = try_deliver(*c, lock, focus);
  // A run that began while the sink typed has its own target and phase.
  const DeliveryOutcome outcome = delivered.value_or(DeliveryOutcome::Paused);
  if (delivered) apply_delivery(*c, outcome);
  publish(*c);
  core::log::info(kLogTarget, "put here ({}) → {}", focus.client, debug_name(outcome));
  return outcome;
}

core::Result<std::string, std::string> copy_text(const Controller& c) {
  Lock lock(c->mutex);
  ControllerState& s = c->state;
  const bool from_pending = !s.pending.empty();
  const std::string& source = from_pending ? s.pending : s.committed;
  std::string text = format_for_target(trim_end(source), false);
  if (text.empty()) return core::err(std::string("nothing to copy"));
  auto copied = c->host->copy_to_clipboard(text);
  if (!copied.ok()) return core::err(std::move(copied).error());
  core::log::info(kLogTarget, "copied {} chars", char_count(text));
  if (from_pending) s.copied = true;
  // Recorded before the words are let go: the history says what may be untyped.
  if (!s.session_active) record_dictation(*c);
  if (from_pending || !s.session_active) let_go(s);
  if (!s.session_active) {
    set_phase(*c, Phase::Done);
    schedule_idle(*c, s.status_gen, c->timings.idle_after_done);
  }
  publish(*c);
  return text;
}

DeliveryOutcome paste_text(const Controller& c, const std::string& text) {
  if (is_session_active(c)) return DeliveryOutcome::Paused;

  // The focus wait runs without the mutex, so a dictation may start meanwhile.
  c->sink->set_active(true);
  const auto deadline = Clock::now() + std::chrono::milliseconds(600);
  FocusInfo focus = c->sink->focus();
  while (!focus.has_text_focus && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    focus = c->sink->focus();
  }

  Lock delivering(c->delivery);
  Lock lock(c->mutex);
  if (c->state.session_active) return DeliveryOutcome::Paused;
  // The engine may still type a dictation's unanswered words: a paste now
  // could land before them, or beside them once they are sent again.
  if (!c->state.unanswered.empty()) return DeliveryOutcome::Unanswered;
  lock.unlock();
  DeliveryOutcome outcome;
  if (!focus.has_text_focus) {
    outcome = DeliveryOutcome::NoField;
  } else if (is_secret(focus)) {
    outcome = DeliveryOutcome::Refused;
  } else {
    const bool terminal = ime::client::is_terminal(focus.purpose, focus.client);
    outcome = c->sink->commit(focus, format_for_target(text, terminal)).outcome;
    core::log::info(kLogTarget, "paste {} chars into {} → {}", char_count(text), focus.client, debug_name(outcome));
  }
  lock.lock();
  if (c->state.phase == Phase::Idle) c->sink->set_active(false);
  return outcome;
}

std::optional<std::string> held_text(const Controller& c) {
  Lock lock(c->mutex);
  const ControllerState& s = c->state;
  if (s.session_active || s.pending.empty()) return std::nullopt;
  std::string text = format_for_target(trim_end(s.pending), false);
  if (text.empty()) return std::nullopt;
  return text;
}

void spawn_shortcut_focus_watch(const Controller& c) {
  std::weak_ptr<Shared> weak = c;
  // Without it a field re-created during the grab waits for the user's "Put it here".
  (void)spawn_worker([weak] {
    const auto begin = Clock::now();
    while (Clock::now() - begin < std::chrono::milliseconds(600)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Controller c = weak.lock();
      if (!c) return;
      Lock delivering(c->delivery);
      Lock lock(c->mutex);
      if (!c->state.target) continue;
      lock.unlock();
      const FocusInfo focus = read_focus(*c, lock);
      ControllerState& s = c->state;
      // An application may re-create the field's context while the shortcut's
      // key grab holds the keyboard; the part before '#' stays the same.
      if (s.target && focus.has_text_focus && focus.context_id != s.target->context_id &&
          focus.client == s.target->client && before_hash(focus.context_id) == before_hash(s.target->context_id)) {
        core::log::info(kLogTarget, "same field after the shortcut grab: {} → {}", s.target->context_id,
                        focus.context_id);
        log_target(*c, focus);
        resume_after_focus(*c, lock);
        publish(*c);
      }
    }
  });
}

}  // namespace controller
