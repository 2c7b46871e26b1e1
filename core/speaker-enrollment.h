#pragma once
// Voice-fingerprint enrolment: the recorder that turns microphone audio into
// the user's gain-controlled speech (silence between sentences left out), and
// the profile computed from that speech in 5 s chunks.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/agc.h"
#include "core/asr.h"
#include "core/error.h"
#include "core/speaker-profile.h"
#include "core/speaker.h"

namespace core::speaker {

inline constexpr float kMinEnrolmentSecs = 8.0f;

// Sample ranges [start, end) of the speech.
using Chunk = std::pair<std::size_t, std::size_t>;

// 5 s chunks; a tail shorter than 2.5 s joins the chunk before it.
std::vector<Chunk> profile_chunks(std::size_t samples);

// The embeddings of the ranges that gave one, in order.
std::vector<std::vector<float>> embed_chunks(std::span<const Chunk> ranges, const SpeakerExtractor& extractor,
                                             std::span<const float> samples);

// At least 8 s of speech.
CoreResult<SpeakerProfile> compute_profile(const SpeakerExtractor& extractor, std::span<const float> samples);

struct Enrollment {
  // Gain-controlled samples not yet handed to the detector (under 512).
  std::vector<float> pending;
  // The samples of the finished speech segments, in order.
  std::vector<float> speech;
  asr::Vad vad;
  agc::AgcState agc;
  // Speech counted in the detector's segment that has not finished yet.
  float open_segment_secs = 0;
};

// Seconds of speech so far, the open segment included: the recording's progress.
inline float enrollment_secs(const Enrollment& enrollment) {
  return static_cast<float>(enrollment.speech.size()) / 16000.0f + enrollment.open_segment_secs;
}

CoreResult<Enrollment> new_enrollment(const std::filesystem::path& models_dir);
// A chunk of 16 kHz mono microphone samples; never fails.
void feed_enrollment(Enrollment& enrollment, std::span<const float> chunk);
// Moves every finished segment of the detector into `speech`.
void collect_segments(Enrollment& enrollment);
// Ends open speech as a segment and hands back all speech; the recorder is used up.
std::vector<float> finish_enrollment(Enrollment enrollment);

}  // namespace core::speaker
