#pragma once
// The controller's state and the steps its operations share. Everything that
// takes a ControllerState& runs with Shared::mutex held. The sink's calls that
// reach the input-method engine (focus, preedit, commit, clear_preedit) are
// never made under Shared::mutex, which status, stop and the main thread take:
// they run under Shared::delivery, taken first, which keeps them in order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/controller/controller.h"

namespace controller {

inline constexpr const char* kLogTarget = "quorvane_lib::controller";

using Clock = std::chrono::steady_clock;

struct ControllerState {
  std::optional<std::uint64_t> started_at_ms;  // taken when the dictation is recorded
  std::optional<status::Status> last_status;
  std::string pending;
  // Words of a commit the engine did not answer in time: it may still type
  // them, so they are neither typed nor sent again until the sink knows.
  // They belong to the dictation that began at `unanswered_of`.
  std::string unanswered;
  WriteId unanswered_write = 0;  // the commit that carried them
  std::optional<Clock::time_point> unanswered_of;
  std::optional<std::string> unanswered_client;
  // The user let the unanswered words go (closed, copied, reset): whatever
  // their fate, they are never typed or sent again.
  bool unanswered_let_go = false;
  // Words of a commit whose engine process left without telling: they may be
  // in the field, so they are never typed by themselves. Once the rest of
  // the dictation is typed they wait in `pending` with `holds_maybe_typed`,
  // for Copy or "Put it here".
  std::string maybe_typed;
  bool holds_maybe_typed = false;
  std::string carry;
  std::string tentative;
  std::string committed;
  std::optional<FocusInfo> target;
  FocusInfo focus;  // the focus as last read from the sink; the status offers from it
  std::optional<std::string> target_client;
  std::optional<std::string> carry_client;
  std::optional<EngineError> error;
  std::optional<std::string> note;
  std::optional<std::string> spoken;
  std::optional<status::Transcript> last_transcript;
  Clock::time_point last_level_at;
  std::optional<Clock::time_point> started;
  // When the session stopped listening: the dictation's duration ends there,
  // however long its text then waits for a field.
  std::optional<Clock::time_point> ended;
  std::optional<Clock::time_point> stop_requested_at;
  std::optional<Clock::time_point> ignored_until;
  std::uint64_t session = 0;     // run number
  std::uint64_t status_gen = 0;  // phase-change counter
  std::uint32_t ignored_count = 0;
  bool session_active = false;
  bool mic_test = false;
  bool terminal = false;
  bool typed_any = false;
  // The sink knew the focus (a field or none) at some read while this
  // dictation ran. Finished text without a target waits for "Put it here"
  // only then; otherwise it goes to the field the engine names once it can.
  bool focus_known = false;
  bool copied = false;
  bool voice_ignored = false;
  bool write_like_me = false;
  // The words go to the program's own practice field (the onboarding's),
  // which shows the transcript itself: that field is the target, and
  // nothing goes through the sink.
  bool practice = false;
  bool hidden = false;
  // The dictation's session failed but may still send its last words: they
  // are kept for the pill and the history, never typed.
  bool speech_failed = false;
  // The dictation's words were refused at a password field before any field
  // took them: they stay for Copy and the history, and are never typed.
  bool secret_held = false;
  std::optional<status::PauseReason> reason;
  status::Phase phase = status::Phase::Idle;
};

struct Shared {
  Shared(std::shared_ptr<SpeechEngine> e, std::shared_ptr<TextSink> s, std::shared_ptr<ControllerHost> h,
         ControllerTimings t)
      : engine(std::move(e)), sink(std::move(s)), host(std::move(h)), timings(t) {}

  // Lock order: delivery, then mutex. Whoever reads the focus or writes
  // through the sink holds delivery for the whole step and lets mutex go
  // while the sink answers.
  std::mutex delivery;
  std::mutex mutex;
  ControllerState state;  // guarded by mutex
  const std::shared_ptr<SpeechEngine> engine;
  const std::shared_ptr<TextSink> sink;
  const std::shared_ptr<ControllerHost> host;
  std::weak_ptr<Shared> self;
  const ControllerTimings timings;
};

using Lock = std::unique_lock<std::mutex>;

// Threads. A thread that cannot be created (a task limit reached) is logged
// and given back as the text the pill shows.
core::Result<void, std::string> spawn_worker(std::function<void()> body);
core::Result<void, std::string> spawn_dictation_thread(const Controller& c, EngineReceiver receiver,
                                                       std::uint64_t run);

// Phase and publishing (mutex held).
void set_phase(Shared& c, status::Phase phase);
// Stores done without the phase log line, superseding older idle timers.
void store_done_quietly(Shared& c);
status::Status build_status(Shared& c);
void publish(Shared& c);

// Delivery and focus (mutex held). The steps that take a Lock& are called
// with delivery held and `lock` (on mutex) locked; they let it go while the
// sink answers and return with it locked again, where the state may have
// moved on meanwhile.
// Reads the focus without mutex (unlocked on entry), then locks and keeps it.
FocusInfo read_focus(Shared& c, Lock& lock);
// Types what can be typed into `focus`; none when another run began while
// the sink was typing, whose state the outcome no longer concerns.
std::optional<DeliveryOutcome> try_deliver(Shared& c, Lock& lock, const FocusInfo& focus);
// Withdraws the target's preedit; false when another run began meanwhile.
bool clear_target_preedit(Shared& c, Lock& lock);
void apply_delivery(Shared& c, DeliveryOutcome outcome);
// Puts the carried text in front of `pending` when the target's client is the
// one it was held for; else drops it (the history holds it).
void requeue_pending(Shared& c);
void drop_carry(Shared& c);
// Words that were not typed go back where they wait: in front of `pending`
// in their own dictation, with the carried text in a later one.
void give_back(Shared& c, std::string words, const std::optional<Clock::time_point>& of,
               std::optional<std::string> client);
// Text is still to be typed: pending, or waiting for an unanswered commit
// the user has not let go.
bool holds_words(const ControllerState& s);
// The user closed, copied or reset what waits: pending, carried, unanswered
// and maybe-typed words are never typed afterwards.
void let_go(ControllerState& s);
// The focus names the target's field: the same client and context. IBus
// numbers its contexts afresh when it restarts, so the path an earlier engine
// process told names nothing: there the client is what is left to compare
// (a field of an unnamed client is known by its path alone).
bool same_field(const FocusInfo& target, const FocusInfo& focus);
void log_target(Shared& c, const FocusInfo& focus);
void resume_after_focus(Shared& c, Lock& lock);
bool is_secret(const FocusInfo& focus);

// Marks the session as no longer listening (mutex held).
void end_session(ControllerState& s);

// Rewrites, notes, timers, recording (mutex held).
struct RewriteResult {
  enum class Kind { Text, Error, AsSaid };
  Kind kind = Kind::AsSaid;
  std::string text;  // the rewritten text, or the error text
};
void deliver_rewrite(Shared& c, Lock& lock, RewriteResult result);
// Delivery held; without a thread the text is typed as said at once.
void spawn_rewrite_worker(Shared& c, Lock& lock, std::string text, std::uint64_t run, bool terminal);
void set_note(Shared& c, const std::string& text, std::chrono::milliseconds hold);
void schedule_idle(Shared& c, std::uint64_t gen, std::chrono::milliseconds delay);
void spawn_ignored_voice_timer(Shared& c, std::uint64_t run);
void reset_to_idle(Shared& c);
void record_dictation(Shared& c);

// The dictation thread's handling of one event (delivery and `lock` held;
// an update and a final text come with the focus just read).
void handle_engine_event(Shared& c, Lock& lock, EngineEvent event);

}  // namespace controller
