#pragma once
// The controller's way to put text into the focused application, and the two
// records the sink hands back.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/controller/status.h"

namespace controller {

// IBus input purposes the controller cares about.
inline constexpr std::uint32_t kPurposePassword = 8;
inline constexpr std::uint32_t kPurposePin = 9;
inline constexpr std::uint32_t kPurposeTerminal = 10;

// The focused input context as the sink reports it. Two values name the same
// field when their clients and context ids agree, and context ids only while
// one engine process tells both (IBus renumbers its contexts at a restart).
struct FocusInfo {
  std::string context_id;  // the part before the first '#' survives a re-created context
  std::string client;      // IBus client name; empty when unknown
  std::uint32_t purpose = 0;
  bool has_text_focus = false;
  // False while the engine cannot tell the focus yet (not active): no field
  // is known, and none is known to be missing either.
  bool known = true;
  // The engine process that told it; 0 when none did (the overlay, a stand-in).
  std::uint32_t engine = 0;
  // The ibus-daemon the engine read it through (its bus's GUID); empty when
  // not known. One daemon never gives a context's path to another context.
  std::string daemon{};

  bool operator==(const FocusInfo&) const = default;
};

// The result of one delivery and of "Put it here". Unanswered: the engine did
// not answer a commit in time; it may still type it, so the words are neither
// typed nor free to be sent again until `TextSink::settle` says which.
// Unknown: the engine process that received the commit is gone without
// telling; the words may be in the field, and are never sent again by
// themselves.
enum class DeliveryOutcome : std::uint8_t { Ok = 0, Paused = 1, NoField = 2, Refused = 3, Unanswered = 4, Unknown = 5 };

// "ok", "paused", "no-field", "refused"; unanswered and unknown words wait,
// as paused ones.
std::string_view wire_name(DeliveryOutcome outcome);
// "Ok", "Paused", "NoField", "Refused", "Unanswered", "Unknown" (log lines).
std::string_view debug_name(DeliveryOutcome outcome);

// Names one commit for `TextSink::settle`; 0 names none.
using WriteId = std::uint64_t;

// What a commit gives back: its outcome and, when that is Unanswered, the
// commit to ask `settle` about.
struct CommitAnswer {
  DeliveryOutcome outcome = DeliveryOutcome::Ok;
  WriteId write = 0;

  bool operator==(const CommitAnswer&) const = default;
};

// Implemented by the input-method sink; none of its operations may call back
// into the controller. focus, preedit, commit and clear_preedit may wait on the
// input-method engine: the controller never calls them with its mutex held.
// describe, injects, typing and set_active answer at once and may be called
// with it held, and so may settle. Slot order: describe, injects, typing,
// focus, preedit, commit, clear_preedit, settle, set_active.
class TextSink {
 public:
  virtual ~TextSink() = default;

  // "ibus", "overlay-only (input method starting)", "overlay-only (no input method)".
  virtual std::string describe() = 0;
  // The input-method path is ready.
  virtual bool injects() = 0;
  // Ready, starting or off: what the pill says of words it could not type.
  virtual status::SinkTyping typing() = 0;
  // The focused input context; an empty record when it cannot be read, one
  // not `known` while the engine is not active yet.
  virtual FocusInfo focus() = 0;
  // Shows text as uncommitted preedit in the target's context.
  virtual DeliveryOutcome preedit(const FocusInfo& target, const std::string& text) = 0;
  // Types text into the target's context.
  virtual CommitAnswer commit(const FocusInfo& target, const std::string& text) = 0;
  // Withdraws the preedit; the controller ignores the outcome.
  virtual DeliveryOutcome clear_preedit(const FocusInfo& target) = 0;
  // What became of the commit `write` (answered Unanswered), as far as known
  // now: Ok when it was typed, Unanswered while the engine process that took
  // it may still answer, Unknown when that process is gone without telling
  // (or the write is not on record), any other outcome when it was not typed
  // and never will be. Once told other than Unanswered, the sink forgets it.
  virtual DeliveryOutcome settle(WriteId write) = 0;
  // Switches the input-method engine on or off in the background; returns at once.
  virtual void set_active(bool active) = 0;
};

}  // namespace controller
