#pragma once
// The synchronous core of a recognition session: everything the session thread
// does with the audio, step by step (per chunk, after a batch, at the end), with
// the decoder, the voice detector and the clock as seams. The thread in
// session.cc only pumps audio messages into it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/agc.h"
#include "core/agreement.h"
#include "core/asr.h"
#include "core/audio.h"
#include "core/channel.h"
#include "core/joiner.h"
#include "core/session-gate.h"
#include "core/session.h"

namespace core::session {

// Decodes samples with the model's recogniser (core::asr::decode by default).
using Decoder = std::function<asr::DecodeResult(const asr::LoadedModel& model, std::span<const float> samples)>;
// Takes one chunk of samples and says whether speech is detected now.
using VoiceDetector = std::function<bool(std::span<const float> samples)>;

// The speech flag of a detector per chunk (its finished segments are dropped).
VoiceDetector make_detector(asr::Vad vad);

// Replacements for the real decoder and clock; empty members keep the real ones.
struct SessionHooks {
  Decoder decoder;
  Clock clock;
  // Replaces the embedding and scoring of the speaker gate.
  Scorer scorer;
};

// Like `start`, with hooks (tests and benchmarks fix decode times and clocks).
CoreResult<SessionHandle> start(const asr::LoadedModel& model, audio::AudioHandle audio, SessionConfig config,
                                SessionHooks hooks);

// What the session state shares with its handle.
struct SessionShared {
  std::shared_ptr<StatsCell> stats = std::make_shared<StatsCell>();
  std::shared_ptr<ModelSlot> model_slot = std::make_shared<ModelSlot>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> audio_stop = std::make_shared<std::atomic<bool>>(false);
};

// Samples kept while nobody speaks: a ring of fixed capacity.
class PrerollRing {
 public:
  explicit PrerollRing(std::size_t capacity) : buffer_(capacity) {}
  void push(std::span<const float> samples);
  // Oldest first.
  std::vector<float> take();
  std::size_t size() const { return size_; }

 private:
  std::vector<float> buffer_;
  std::size_t head_ = 0;  // next write position
  std::size_t size_ = 0;
};

enum class FinalizeMode { EndOfUtterance, Cut, EndOfSession };

class SessionState {
 public:
  SessionState(asr::LoadedModel model, SessionConfig config, Sender<SessionEvent> sender, VoiceDetector detector,
               SessionShared shared, Decoder decoder, Clock clock, Scorer scorer = {});

  // One audio message of the source.
  void on_message(const audio::AudioMessage& message);
  // One chunk of samples (steps for gain, level, detector, pre-roll, window).
  void on_samples(const std::vector<float>& samples);
  // After each batch of messages: the periodic decode when one is due.
  void after_batch();
  // The audio has closed (or the session was cancelled).
  void audio_closed();
  // The end of a session that was not cancelled: last trim, final decode and
  // the Final event. Returns what the session text gained.
  std::string finish();

  const std::string& text() const { return text_.text; }
  std::string take_text() { return std::move(text_.text); }
  const SessionShared& shared() const { return shared_; }

  // Read-only views for tests.
  bool in_speech() const { return in_speech_; }
  bool decode_due() const { return decode_due_; }
  std::size_t window_samples() const { return window_.size(); }
  std::uint64_t received() const { return received_; }
  const asr::LoadedModel& model() const { return model_; }
  std::optional<SpeakerVerdict> verdict() const;

 private:
  void before_speech(std::span<const float> samples, bool speech);
  void during_speech(std::span<const float> samples, bool speech);
  void onset();
  void cut_at_quietest();
  void decode_step();
  asr::DecodeResult timed_decode(std::span<const float> samples);
  void publish_text(const std::string& committed, const std::string& tentative);
  void trim_after_decode(std::size_t n);
  void trim_window(std::size_t position, double cut_secs);
  void finalize_window(FinalizeMode mode, std::uint64_t behind = 0);
  void record_word_latency(const std::vector<asr::Word>& words, std::size_t first, std::size_t end,
                           std::uint64_t behind);
  void send(SessionEvent::Value event);
  double audio_secs() const { return static_cast<double>(received_) / 16000.0; }

  // Speaker gating ("Only my voice", session-gate.cc). Without a gate the hooks
  // let every stretch of speech and every committed word through.
  bool gate_rejecting() const { return hold_ && hold_->verdict == SpeakerVerdict::Reject; }
  bool gate_pending() const { return hold_ && hold_->verdict == SpeakerVerdict::Pending; }
  void gate_setup(Scorer scorer);
  void gate_raw_samples(std::span<const float> raw);
  void gate_onset();
  // Returns true when the gate ended the chunk (a rejection or a take-over).
  bool gate_speech_chunk(std::span<const float> samples);
  void gate_rejected_chunk(std::span<const float> samples, bool speech);
  // Returns false when the finalisation must do nothing (another voice).
  bool gate_before_finalize();
  SpeakerVerdict check_speaker_segment();
  std::optional<float> score_speaker(std::span<const float> samples);
  bool takeover_recheck(std::size_t chunk);
  struct GatedWords {
    std::vector<std::string> texts;
    std::vector<asr::Word> words;
    std::optional<SessionEvent::VoiceIgnored> dropped;
  };
  GatedWords gate_words_by_speaker(const std::vector<std::string>& texts, const std::vector<asr::Word>& words,
                                   std::size_t n, std::uint64_t behind);
  struct Release {
    std::vector<std::string> type_now;
    std::vector<std::string> held;
    // Range of the hypothesis words that are typed now, for word latency.
    std::size_t first_word = 0;
    std::size_t end_word = 0;
  };
  Release hold_or_release(std::vector<std::string> kept, std::size_t first_word, std::size_t end_word);

  asr::LoadedModel model_;
  SessionConfig config_;
  Sender<SessionEvent> sender_;
  VoiceDetector detector_;
  std::optional<agc::AgcState> agc_;
  agreement::AgreementState agreement_;
  joiner::SessionText text_;
  PrerollRing preroll_;
  std::vector<float> window_;
  std::vector<asr::Word> words_;
  std::string last_tentative_;
  std::vector<float> level_buffer_;
  bool in_speech_ = false;
  bool decode_due_ = false;
  bool finishing_ = false;
  std::uint64_t since_decode_ = 0;
  std::uint64_t received_ = 0;
  SessionShared shared_;
  Decoder decoder_;
  Clock clock_;
  // Speaker gating state.
  std::optional<SpeakerHold> hold_;
  std::optional<WordGate> word_gate_;
  Scorer scorer_;
  // Audio kept while another voice holds the floor (newest recheck window).
  std::deque<float> tail_;
  std::uint64_t speech_mark_ = 0;
  std::uint64_t since_check_ = 0;
  std::optional<std::uint64_t> strike_;
};

// The thread body: pumps the source's messages into the state until the audio
// closes or the session is cancelled; returns the session text.
std::string run_session(SessionState state, audio::AudioHandle audio);

}  // namespace core::session
