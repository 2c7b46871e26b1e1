#pragma once
// The controller's way back into the application, the finished dictation it
// hands over, and the durations the application gives it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/controller/status.h"
#include "core/result.h"

namespace controller {

// A finished dictation, handed to ControllerHost::finished once.
struct DictationRecord {
  std::string text;  // committed text, trimmed, voice commands applied
  std::uint64_t started_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> target_client;
  std::optional<std::string> spoken;  // the text as spoken, when it was rewritten
  std::uint32_t ignored_count = 0;    // words dropped as another voice
  bool undelivered = false;
  // Some words went to an engine process that left without telling whether
  // it typed them.
  bool maybe_undelivered = false;

  bool operator==(const DictationRecord&) const = default;
};

// Fixed for the life of the controller. The defaults are the application's.
struct ControllerTimings {
  using ms = std::chrono::milliseconds;
  ms idle_after_done{0};          // after "done" when the sink can type; also after a copy
  ms idle_after_done_overlay{6000};  // after "done" when the text only stays on the pill
  ms idle_after_error{5000};      // after a failed start or a speech error
  ms note_hold{3000};
  ms ignored_voice_window{2500};
  ms saved_note_hold{1000};       // "Saved to History" after the pill was closed
  ms poll{200};                   // dictation thread receive timeout and polling period
  ms level_interval{33};          // minimum gap between two levels sent on
};

// Implemented by the application. Operations 1 to 5 are called with the
// controller's mutex held: they may take the application's own mutexes but
// never call into the controller. rewrite is called without it.
class ControllerHost {
 public:
  virtual ~ControllerHost() = default;

  // Publishes "quorvane://state".
  virtual void state(const status::Status& status) = 0;
  // Publishes "quorvane://transcript".
  virtual void transcript(const status::Transcript& transcript) = 0;
  // Publishes "quorvane://level"; 0 to 1.
  virtual void level(float level) = 0;
  // Success, or the clipboard's error text.
  virtual core::Result<void, std::string> copy_to_clipboard(const std::string& text) = 0;
  // Stores the dictation in the history and reports it.
  virtual void finished(const DictationRecord& record) = 0;
  // "Write like me": the rewritten text or a ready-to-show error text
  // ("No Claude API key in Settings"). May take seconds.
  virtual core::Result<std::string, std::string> rewrite(const std::string& text, bool terminal) = 0;
};

}  // namespace controller
