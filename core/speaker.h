#pragma once
// "Only my voice": the loaded speaker model, speaker embeddings and their
// similarity with the stored voice fingerprint, and the speaker gate that a
// session carries. The loudness history beside the score is speaker-levels.h;
// the fingerprint file is speaker-profile.h; enrolment is speaker-enrollment.h.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/asr.h"
#include "core/error.h"
#include "core/models.h"
#include "core/speaker-profile.h"

namespace core::speaker {

inline constexpr std::string_view kLogTarget = "quorvane_core::speaker";
inline constexpr std::int32_t kSampleRate = 16000;

// The loaded speaker model; immutable once made, always shared. The last holder
// destroys the library's extractor.
struct SpeakerExtractor {
  const models::ModelInfo* model = nullptr;
  const SherpaOnnxSpeakerEmbeddingExtractor* handle = nullptr;
  // As the library reports it; compared with nothing.
  std::int32_t dim = 0;

  // The catalogue id that fingerprints are compared against.
  std::string_view id() const { return model ? model->id : std::string_view(); }
};
using ExtractorPtr = std::shared_ptr<const SpeakerExtractor>;

// create_extractor for "speaker-campplus-zh-en".
CoreResult<ExtractorPtr> load_extractor(const std::filesystem::path& models_dir);
CoreResult<ExtractorPtr> create_extractor(const std::filesystem::path& models_dir, std::string_view id);

// One unit-length speaker embedding of 16 kHz mono samples, made on a stream of
// its own (so several threads may share the extractor). None when the audio is
// too short for the model, the library gives nothing, or a component is not a
// finite number (such an embedding would poison every score and the file).
std::optional<std::vector<float>> embed(const SpeakerExtractor& extractor, std::span<const float> samples);

// Cosine similarity of an embedding from `embed` with the profile's centroid,
// over the components both have; -1 .. 1.
float score(const SpeakerProfile& profile, std::span<const float> embedding);

// How the session applies each of these is the session's business
// (session-gate.cc); the defaults are what every gated dictation runs with.
struct SpeakerGateParams {
  float accept_score = 0.4f;
  float first_check_secs = 1.5f;
  float pre_roll_secs = 0.5f;
  float recheck_window_secs = 1.5f;
  float recheck_interval_secs = 0.5f;
  float takeover_score = 0.3f;
  float word_window_secs = 1.0f;
  float quiet_word_db = 6.0f;
  float quiet_word_score = 0.4f;
  bool recheck = true;
  bool word_check = true;

  bool operator==(const SpeakerGateParams&) const = default;
};

// The speaker check of one session. Copies share the extractor and the
// profile; the profile never changes once the gate is made.
struct SpeakerGate {
  ExtractorPtr extractor;
  std::shared_ptr<const SpeakerProfile> profile;
  SpeakerGateParams params;
};

// Reads and checks the fingerprint file (at least one embedding, all of one
// length); the version and the model id are the gate's to judge.
CoreResult<SpeakerProfile> load_profile(const std::filesystem::path& path);

// Refuses a profile made with another speaker model.
CoreResult<SpeakerGate> new_gate(ExtractorPtr extractor, SpeakerProfile profile, SpeakerGateParams params);

}  // namespace core::speaker
