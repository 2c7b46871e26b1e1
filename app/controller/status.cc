/*
 * Turns the status, transcript and update values into JSON text, and counts words. Each serialize
 * function builds an ordered object and passes it to one shared dump, so key order and the
 * handling of bad UTF-8 are the same for all three. The enum values go through name tables whose
 * strings are part of the format and must change together with whatever reads them. Nothing is
 * kept between calls.
 */
#include "app/controller/status.h"

#include <nlohmann/json.hpp>

#include "core/unicode.h"

namespace status {

namespace {

using json = nlohmann::ordered_json;

// Writes null for an empty optional, so the key stays in the object. Both arms are spelled as json
// because the conditional needs one common type.
template <class T>
json optional_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

std::string dump(const json& value) {
  // Dictated text may hold invalid UTF-8; replace it rather than throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The return
// after it only serves values outside the enum.
std::string_view wire_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Listening: return "listening";
    case Phase::Writing: return "writing";
    case Phase::PausedFocus: return "paused-focus";
    case Phase::NoField: return "no-field";
    case Phase::Done: return "done";
    case Phase::Error: return "error";
    case Phase::Rewriting: return "rewriting";
  }
  return "idle";
}

std::string_view debug_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::Listening: return "Listening";
    case Phase::Writing: return "Writing";
    case Phase::PausedFocus: return "PausedFocus";
    case Phase::NoField: return "NoField";
    case Phase::Done: return "Done";
    case Phase::Error: return "Error";
    case Phase::Rewriting: return "Rewriting";
  }
  return "Idle";
}

std::string_view wire_name(SinkTyping typing) {
  switch (typing) {
    case SinkTyping::Ready: return "ready";
    case SinkTyping::Starting: return "starting";
    case SinkTyping::Off: return "off";
  }
  return "off";
}

std::string_view wire_name(PauseReason reason) {
  switch (reason) {
    case PauseReason::FocusMoved: return "focus-moved";
    case PauseReason::FocusLost: return "focus-lost";
    case PauseReason::NoField: return "no-field";
    case PauseReason::Refused: return "refused";
    case PauseReason::SinkPaused: return "sink-paused";
    case PauseReason::MaybeTyped: return "maybe-typed";
  }
  return "sink-paused";
}

// The ordered object keeps keys in the order of first assignment, so moving a line here changes
// the output text and breaks the exact comparisons in the tests.
nlohmann::ordered_json status_to_value(const Status& s) {
  json out = json::object();
  out["phase"] = wire_name(s.phase);
  out["session_active"] = s.session_active;
  out["finishing"] = s.finishing;
  out["pending"] = s.pending;
  out["pending_words"] = s.pending_words;
  out["word_count"] = s.word_count;
  out["started_at_ms"] = optional_value(s.started_at_ms);
  // optional_value does not fit here: the enum must first become its wire name, so the null case
  // is written out.
  out["reason"] = s.reason ? json(wire_name(*s.reason)) : json(nullptr);
  out["error"] = optional_value(s.error);
  out["error_page"] = optional_value(s.error_page);
  out["target_client"] = optional_value(s.target_client);
  out["can_put_here"] = s.can_put_here;
  out["shortcut_puts_here"] = s.shortcut_puts_here;
  out["focus_client"] = optional_value(s.focus_client);
  out["mic_test"] = s.mic_test;
  out["loading"] = s.loading;
  out["note"] = optional_value(s.note);
  out["sink"] = s.sink;
  out["sink_injects"] = s.sink_injects;
  out["sink_typing"] = wire_name(s.sink_typing);
  out["speech"] = s.speech;
  out["ignored_voice"] = s.ignored_voice;
  out["rewrite"] = s.rewrite;
  out["hidden"] = s.hidden;
  return out;
}

std::string serialize_status(const Status& s) { return dump(status_to_value(s)); }

std::string serialize_transcript(const Transcript& t) {
  json out = json::object();
  out["committed"] = t.committed;
  out["tentative"] = t.tentative;
  return dump(out);
}

std::string serialize_update_status(const UpdateStatus& update) { return dump(update_status_to_value(update)); }

nlohmann::ordered_json update_status_to_value(const UpdateStatus& update) {
  json out = json::object();
  // One overload for each state, each writing "state" first. A new alternative in the variant
  // fails to compile at std::visit until it has its own overload.
  struct Visitor {
    // A reference, so the overloads fill the object that is returned below.
    json& out;
    void operator()(const UpdateStatus::Unavailable&) { out["state"] = "unavailable"; }
    void operator()(const UpdateStatus::Idle&) { out["state"] = "idle"; }
    void operator()(const UpdateStatus::Checking&) { out["state"] = "checking"; }
    void operator()(const UpdateStatus::UpToDate&) { out["state"] = "up-to-date"; }
    void operator()(const UpdateStatus::Downloading& d) {
      out["state"] = "downloading";
      out["version"] = d.version;
    }
    void operator()(const UpdateStatus::Ready& r) {
      out["state"] = "ready";
      out["version"] = r.version;
    }
    void operator()(const UpdateStatus::Failed& f) {
      out["state"] = "failed";
      out["message"] = f.message;
    }
  };
  std::visit(Visitor{out}, update.value);
  return out;
}

}  // namespace status

namespace controller {

// Counts the pieces left by splitting at Unicode white space, so a no-break space separates words
// too, while empty or blank text gives 0.
std::uint64_t count_words(std::string_view text) { return core::unicode::split_white_space(text).size(); }

}  // namespace controller
