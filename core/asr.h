#pragma once
// The speech core's door to the speech library: the offline recogniser of a
// catalogue speech model, Silero voice-activity detectors, and the decode of a
// buffer of 16 kHz mono samples into text and timed words.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/models.h"
#include "core/sherpa-api.h"
#include "core/word.h"

namespace core::asr {

inline constexpr std::string_view kLogTarget = "quorvane_core::asr";
inline constexpr std::int32_t kSampleRate = 16000;
// The detector's window: it is fed in blocks of this many samples.
inline constexpr std::size_t kVadWindow = 512;

// The recogniser of one speech model; immutable once made, always shared.
struct Recognizer {
  const models::ModelInfo* model = nullptr;
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
};
using RecognizerPtr = std::shared_ptr<const Recognizer>;

// Destroy functions for shared handles: they run when the last holder lets go.
void drop_recognizer(const SherpaOnnxOfflineRecognizer* handle);
void drop_extractor(const SherpaOnnxSpeakerEmbeddingExtractor* handle);

// Shares a record that owns a library handle (its `handle` member): when the last
// holder lets go, `destroy` runs on the handle and the record is freed. Used for
// the recogniser and the speaker extractor.
template <class Record, class Handle>
std::shared_ptr<const Record> share_handle(Record record, void (*destroy)(Handle)) {
  return std::shared_ptr<const Record>(new Record(std::move(record)), [destroy](const Record* owned) {
    destroy(owned->handle);
    delete owned;
  });
}

// A loaded speech model; copies share the recogniser.
struct LoadedModel {
  std::filesystem::path vad_model_path;
  std::chrono::nanoseconds load_time{0};
  RecognizerPtr recognizer;
};

struct DecodeResult {
  std::string text;  // trimmed of Unicode whitespace
  std::vector<Word> words;
  bool timed = false;  // words came from the tokens and their timestamps

  bool operator==(const DecodeResult&) const = default;
};

struct VadParams {
  float threshold = 0.5f;          // Silero speech probability
  std::uint32_t min_silence_ms = 600;  // silence that ends a segment
  std::uint32_t min_speech_ms = 250;   // shorter segments are discarded
};

// A finished speech segment, copied out of the detector.
struct SpeechSegment {
  std::int64_t start = 0;  // index of its first sample in the detector's input
  std::vector<float> samples;
};

// An owned voice-activity detector; used by one thread only.
class Vad {
 public:
  Vad(Vad&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Vad& operator=(Vad&& other) noexcept;
  Vad(const Vad&) = delete;
  Vad& operator=(const Vad&) = delete;
  ~Vad();

  // Hands the samples to the detector in blocks of at most kVadWindow; the
  // detector itself keeps a partial window until more samples come.
  void accept(std::span<const float> samples);
  // True while speech is in progress.
  bool detected() const;
  // True when no finished segment is queued.
  bool empty() const;
  // A copy of the first finished segment (the library's copy is released at once).
  std::optional<SpeechSegment> front() const;
  // Drops the first finished segment; nothing when the queue is empty.
  void pop();
  // Every queued segment, in order; the queue is empty afterwards.
  std::vector<SpeechSegment> take_segments();
  // Ends open speech as a finished segment.
  void flush();

 private:
  friend CoreResult<Vad> create_vad(const std::filesystem::path& model_path, const VadParams& params);
  explicit Vad(const SherpaOnnxVoiceActivityDetector* handle) : handle_(handle) {}
  const SherpaOnnxVoiceActivityDetector* handle_ = nullptr;
};

// Fails unless the linked speech library is the version our declarations
// describe; checked before anything is created.
Result<void, CoreError> check_library_version();

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Inference threads per recogniser: the available parallelism, at most 2.
int recognizer_threads();

// Loads a speech model (blocking; seconds): "silero-vad" must be installed too.
CoreResult<LoadedModel> load_model(const std::filesystem::path& models_dir, std::string_view id, int threads);
// The recogniser alone; load_model's worker.
CoreResult<RecognizerPtr> create_recognizer(const std::filesystem::path& models_dir, std::string_view id,
                                            int threads);
CoreResult<Vad> create_vad(const std::filesystem::path& model_path, const VadParams& params);

// Never fails: an empty buffer or an unusable result gives the empty result.
// Safe to call from several threads with the same recogniser.
DecodeResult decode(const Recognizer& recognizer, std::span<const float> samples);

// Joins the recogniser's tokens into timed words; nothing when they do not line
// up with the text's whitespace-separated words. An empty `durations` counts as
// absent.
std::optional<std::vector<Word>> tokens_to_words(std::string_view text, std::span<const std::string> tokens,
                                                 std::span<const float> timestamps,
                                                 std::span<const float> durations = {});

}  // namespace core::asr
