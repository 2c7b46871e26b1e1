#pragma once
// The controller's view of the speech engine: what a run is started with, the
// events it sends back, and the four operations the controller calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "core/result.h"

namespace controller {

// What a dictation or a microphone test is started with.
struct SessionRequest {
  std::string model_id;
  std::string word_fixes;    // the settings' "heard => meant" lines, parsed by the engine
  std::string input_device;  // empty: the default device
  std::optional<std::filesystem::path> fingerprint;  // only with "Only my voice" on and the file present
  bool recognize = true;     // false: levels only (the microphone test)
};

// A ready-to-show message ("Microphone unavailable", ...) and whether the
// Speech page is where the user mends it.
struct EngineError {
  std::string message;
  bool about_speech_model = false;  // no model installed, or it did not load
};

// What the pill says when a thread could not start (a task limit reached),
// with the system's reason.
inline EngineError thread_error(const std::string& why) { return EngineError{"Could not start a thread: " + why}; }

// One message from the engine's session thread to the dictation thread.
struct EngineEvent {
  // Words committed since the previous update (possibly none) and the whole
  // current tentative tail.
  struct Update {
    std::string committed;
    std::string tentative;
  };
  struct Final {
    std::string text;
  };
  struct Level {
    float value = 0.0f;  // 0 to 1
  };
  using Error = EngineError;
  // Words dropped as another speaker's; 0 when a stretch went before any word.
  struct IgnoredVoice {
    std::uint32_t count = 0;
  };

  std::variant<Update, Final, Level, Error, IgnoredVoice> value;
};

using EngineReceiver = core::Receiver<EngineEvent>;
using EngineSender = core::Sender<EngineEvent>;

// Implemented by the engine. The controller calls start with its own mutex
// held, so no operation may call back into the controller.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Shown as the status key "speech".
  virtual std::string name() = 0;
  // Replaces any earlier run. The events of the new run arrive on the
  // returned receiver; the channel closes when the run's thread ends.
  virtual core::Result<EngineReceiver, EngineError> start(SessionRequest request) = 0;
  // Asks the running session to finish; its Final arrives on the channel.
  virtual void stop() = 0;
  // A session waits for its speech model.
  virtual bool is_loading() = 0;
};

}  // namespace controller
