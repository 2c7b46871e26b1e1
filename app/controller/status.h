#pragma once
// The records through which the controller shows what it does, and the JSON
// forms the front end, the control socket and the updater's event carry.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace status {

// What the pill draws.
enum class Phase : std::uint8_t {
  Idle = 0,
  Listening = 1,
  Writing = 2,
  PausedFocus = 3,
  NoField = 4,
  Done = 5,
  Error = 6,
  Rewriting = 7,
};

// Why delivery waits.
enum class PauseReason : std::uint8_t {
  FocusMoved = 0,
  FocusLost = 1,
  NoField = 2,
  Refused = 3,
  SinkPaused = 4,
  // The words' engine process left without telling whether it typed them.
  MaybeTyped = 5,
};

// Whether the text sink can type: its input method is ready, still
// starting, or off.
enum class SinkTyping : std::uint8_t {
  Ready = 0,
  Starting = 1,
  Off = 2,
};

// "idle", "listening", ... as every JSON form carries it.
std::string_view wire_name(Phase phase);
// "Idle", "PausedFocus", ... for log lines.
std::string_view debug_name(Phase phase);
// "focus-moved", "focus-lost", "no-field", "refused", "sink-paused", "maybe-typed".
std::string_view wire_name(PauseReason reason);
// "ready", "starting", "off".
std::string_view wire_name(SinkTyping typing);

// The dictation status; the JSON object carries the fields in this order and
// writes an absent optional as null.
struct Status {
  Phase phase = Phase::Idle;
  bool session_active = false;
  bool finishing = false;
  std::string pending;
  std::uint64_t pending_words = 0;
  std::uint64_t word_count = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<PauseReason> reason;
  std::optional<std::string> error;
  std::optional<std::string> error_page;
  std::optional<std::string> target_client;
  bool can_put_here = false;
  bool shortcut_puts_here = false;
  std::optional<std::string> focus_client;
  bool mic_test = false;
  bool loading = false;
  std::optional<std::string> note;
  std::string sink;
  bool sink_injects = false;
  SinkTyping sink_typing = SinkTyping::Off;
  std::string speech;
  bool ignored_voice = false;
  bool rewrite = false;
  bool hidden = false;

  bool operator==(const Status&) const = default;
};

// The text of the running (or last) dictation.
struct Transcript {
  std::string committed;
  std::string tentative;

  bool operator==(const Transcript&) const = default;
};

// The updater's state; only its JSON form is fixed here.
struct UpdateStatus {
  struct Unavailable {};
  struct Idle {};
  struct Checking {};
  struct UpToDate {};
  struct Downloading {
    std::string version;
  };
  struct Ready {
    std::string version;
  };
  struct Failed {
    std::string message;
  };

  std::variant<Unavailable, Idle, Checking, UpToDate, Downloading, Ready, Failed> value;
};

// Compact JSON, keys in the order of the record.
std::string serialize_status(const Status& status);
// The same object, for embedding in a larger reply.
nlohmann::ordered_json status_to_value(const Status& status);
std::string serialize_transcript(const Transcript& transcript);
std::string serialize_update_status(const UpdateStatus& update);
nlohmann::ordered_json update_status_to_value(const UpdateStatus& update);

}  // namespace status

namespace controller {

// Words between runs of Unicode white space.
std::uint64_t count_words(std::string_view text);

}  // namespace controller
