#pragma once
// The recognition session: one stream of 16 kHz mono audio becomes committed and
// tentative text on the thread "quorvane-asr", reported as events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/agc.h"
#include "core/asr.h"
#include "core/audio.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/speaker.h"
#include "core/vocab.h"

namespace core::session {

// The parameters of one session; the defaults are the ones the engine runs with.
struct SessionConfig {
  std::vector<vocab::WordFix> word_fixes;
  // "Only my voice": none lets every word through.
  std::optional<speaker::SpeakerGate> speaker_gate;
  std::uint64_t force_commit_limit = 12;
  std::optional<agc::AgcParams> agc = agc::AgcParams{};
  std::uint32_t decode_interval_ms = 1000;
  asr::VadParams vad{0.5f, 600, 250};
  std::uint32_t preroll_ms = 1000;
  float trim_after_sentence_secs = 3.0f;
  float trim_at_pause_secs = 6.0f;
  float max_window_secs = 12.0f;
  std::uint32_t level_interval_ms = 50;
  bool capitalize = true;
};

struct SessionEvent {
  // `committed` is what this step appended to the session text; `tentative` the
  // words not committed yet, formatted as if they followed it.
  struct Text {
    std::string committed;
    std::string tentative;
    bool operator==(const Text&) const = default;
  };
  // What the last decode added after the last Text event.
  struct Final {
    std::string text;
    bool operator==(const Final&) const = default;
  };
  struct AudioError {
    std::string text;
    bool operator==(const AudioError&) const = default;
  };
  // Root mean square of one level interval of gained audio.
  struct Level {
    float rms = 0;
    bool operator==(const Level&) const = default;
  };
  struct SpeechState {
    bool silent = false;
    bool operator==(const SpeechState&) const = default;
  };
  struct VoiceIgnored {
    float secs = 0;
    float similarity = 0;
    std::uint32_t words = 0;
    bool operator==(const VoiceIgnored&) const = default;
  };
  using Value = std::variant<Text, Final, AudioError, Level, SpeechState, VoiceIgnored>;

  Value value;

  template <class T>
  const T* as() const { return std::get_if<T>(&value); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
};

// Timing and count figures of one session. Wall seconds count from the
// handle's `started`; audio seconds are samples received / 16000.
struct SessionStats {
  std::optional<double> speech_started_secs;
  std::optional<double> first_text_secs;
  std::optional<double> first_text_audio_secs;
  std::optional<double> stopped_secs;
  std::optional<double> audio_closed_secs;
  std::optional<double> final_secs;
  std::vector<float> segment_scores;
  std::optional<float> agc_floor_db;
  double audio_secs = 0;
  std::uint64_t windows = 0;
  double decode_secs = 0;
  double max_decode_secs = 0;
  double decoded_audio_secs = 0;
  std::uint64_t utterances = 0;
  std::uint64_t trims = 0;
  std::uint64_t forced_words = 0;
  std::uint64_t forced_cuts = 0;
  double max_lag_secs = 0;
  double lag_sum_secs = 0;
  std::uint64_t lag_count = 0;
  double word_latency_sum_secs = 0;
  double max_word_latency_secs = 0;
  std::uint64_t word_latency_count = 0;
  double last_decode_secs = 0;
  double last_window_secs = 0;
  double longest_window_secs = 0;
  std::uint64_t segments_accepted = 0;
  std::uint64_t segments_rejected = 0;
  double speaker_secs = 0;
  double max_speaker_secs = 0;
  std::uint64_t words_dropped = 0;
  float agc_gain_db = 0;
  float max_agc_gain_db = 0;
};

struct StatsCell {
  std::mutex mutex;
  SessionStats stats;
};

// A model handed over by `set_model`, taken by the session at the next onset.
struct ModelSlot {
  std::mutex mutex;
  std::optional<asr::LoadedModel> model;
};

// Wall seconds since the session started.
using Clock = std::function<double()>;

// A running session, owned by the caller. Dropping a handle that still holds
// its thread cancels the session.
class SessionHandle {
 public:
  SessionHandle() = default;
  SessionHandle(SessionHandle&& other) noexcept;
  SessionHandle& operator=(SessionHandle&& other) noexcept;
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  std::string source;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<bool>> audio_stop;
  std::shared_ptr<ModelSlot> model_slot;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<StatsCell> stats;
  // The clock of the wall-second figures (seconds since `started`).
  Clock clock;
  // The session thread and its text; taken by stop, join and cancel.
  std::optional<std::thread> thread;
  std::future<std::string> result;
  Receiver<SessionEvent> events;
};

// Starts the session thread; returns as soon as it runs. The model is copied
// (its recogniser is shared), the audio handle and the configuration are moved in.
CoreResult<SessionHandle> start(const asr::LoadedModel& model, audio::AudioHandle audio, SessionConfig config);

// Leaves a model for the next speech onset, releasing one that waited unused.
void set_model(SessionHandle& handle, asr::LoadedModel model);

// Stops the audio, waits for the last decode and the Final event; returns the
// whole session text (empty when the thread was already taken or failed).
std::string stop(SessionHandle& handle);

// Waits for the session to end by itself, raising nothing.
std::string join(SessionHandle& handle);

// Ends the session without a Final event; the text is discarded.
void cancel(SessionHandle& handle);

SessionStats stats(const SessionHandle& handle);

}  // namespace core::session
