#pragma once
// The voice fingerprint for "Only my voice": the shared recording state, the
// status the front end shows, the recording thread "quorvane-voice" (speech
// collected while the user reads aloud, then the fingerprint computed and
// saved), the speaker model downloaded meanwhile, and the fingerprint file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/engine/engine.h"
#include "core/download.h"
#include "core/result.h"
#include "app/voice/fingerprint-path.h"
#include "core/speaker-profile.h"

namespace voice {

inline constexpr std::string_view kLogTarget = "quorvane_lib::voice";
inline constexpr std::string_view kVoiceEvent = "quorvane://voice";
// Speech after which a recording finishes by itself, and the least a
// fingerprint is made from.
inline constexpr float kTargetSecs = 20.0f;
inline constexpr float kMinSecs = 8.0f;

enum class VoiceState : std::uint8_t { Idle = 0, Recording = 1, Processing = 2, Error = 3 };
enum class StopRequest : std::uint8_t { None = 0, Finish = 1, Cancel = 2 };

std::string_view to_string(VoiceState state);

// One for the whole program, shared with the recording thread. Each of the
// first four fields has its own mutex; only status() holds several, in the
// order speech_secs, model_download, error.
struct VoiceRecorder {
  VoiceRecorder() = default;
  // Where the speaker model is downloaded from (tests bring their own server).
  explicit VoiceRecorder(core::models::DownloadSources from) : sources(std::move(from)) {}

  std::mutex error_mutex;
  std::optional<std::string> error;
  std::mutex download_mutex;
  std::optional<float> model_download;  // 0 to 1 while the speaker model downloads
  std::mutex stop_mutex;
  StopRequest stop_request = StopRequest::None;
  std::mutex speech_mutex;
  float speech_secs = 0;
  std::atomic<VoiceState> state{VoiceState::Idle};

  // Set while a start is under way, so that two starts never both pass.
  std::atomic<bool> starting{false};
  const core::models::DownloadSources sources = core::models::default_sources();
};

struct VoiceStatus {
  bool exists = false;
  std::optional<std::int64_t> recorded_at_ms;
  VoiceState state = VoiceState::Idle;
  float speech_secs = 0;
  float target_secs = kTargetSecs;
  float min_secs = kMinSecs;
  std::optional<float> model_download;
  std::optional<std::string> error;

  bool operator==(const VoiceStatus&) const = default;
};

// The payload of "quorvane://voice", keys in their fixed order.
nlohmann::ordered_json to_json(const VoiceStatus& status);

// What a recording tells the application.
struct Changed {};
struct Level {
  float value = 0;  // 0 to 1
};
struct Saved {};
using VoiceEvent = std::variant<Changed, Level, Saved>;
using VoiceSignal = std::function<void(const VoiceEvent&)>;

// Starts a recording; success also when one runs already.
core::Result<void, std::string> start_enrolment(const std::shared_ptr<VoiceRecorder>& recorder,
                                                const engine::Engine& engine, const std::string& input_device,
                                                VoiceSignal signal);
// Asks the running recording to finish or to cancel (a cancel also ends the
// wait for the speaker model); in the error state, back to idle.
void stop_recording(VoiceRecorder& recorder, bool cancel);
VoiceStatus status(VoiceRecorder& recorder);
void set_error(VoiceRecorder& recorder, const VoiceSignal& signal, const std::string& message);

// Atomic: a reader sees the old file or the new one.
core::Result<void, std::string> save_fingerprint(const core::speaker::SpeakerProfile& profile);
// A missing file counts as deleted.
core::Result<void, std::string> delete_fingerprint();

}  // namespace voice
