/*
 * Turns microphone chunks into the user's speech, and that speech into a voice profile. A fed
 * chunk goes through automatic gain into a pending buffer, leaves it in whole detector windows,
 * and comes back as finished segments appended to the speech. The recorder is created first, fed
 * any number of times and finished once, because finishing consumes it. The finished speech is
 * then cut into ranges, and the embeddings that succeed make the profile.
 */
#include "core/speaker-enrollment.h"

#include <fmt/format.h>

#include "core/log.h"

namespace core::speaker {
namespace {

constexpr std::size_t kChunkSamples = 80000;     // 5 s
constexpr std::size_t kMinTailSamples = 40000;   // 2.5 s
constexpr std::size_t kVadWindow = asr::kVadWindow;
constexpr float kVadWindowSecs = static_cast<float>(kVadWindow) / 16000.0f;
constexpr asr::VadParams kEnrolmentVad{0.5f, 300, 250};

}  // namespace

std::vector<Chunk> profile_chunks(std::size_t n) {
  std::vector<Chunk> chunks;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = std::min(start + kChunkSamples, n);
    // At 12 s (192000 samples) the second chunk would end at 160000 with 32000 left, so it runs to
    // the end and lasts 7 s. A tail of exactly 40000 stays a chunk of its own.
    if (n - end < kMinTailSamples) end = n;
    chunks.emplace_back(start, end);
    start = end;
  }
  return chunks;
}

std::vector<std::vector<float>> embed_chunks(std::span<const Chunk> ranges, const SpeakerExtractor& extractor,
                                             std::span<const float> samples) {
  std::vector<std::vector<float>> out;
  for (const auto& [start, end] : ranges) {
    // Testing the order first keeps the unsigned end - start from wrapping. Bad ranges are skipped
    // without a log line.
    if (start >= end || end > samples.size()) continue;
    // embed() already refuses an embedding that is not all finite numbers: a
    // null in the file would make the fingerprint unreadable.
    if (auto e = embed(extractor, samples.subspan(start, end - start))) {
      out.push_back(std::move(*e));
    } else {
      log::warn(kLogTarget, "speaker: no embedding for the speech from {:.1f} s to {:.1f} s",
                static_cast<double>(start) / 16000.0, static_cast<double>(end) / 16000.0);
    }
  }
  return out;
}

CoreResult<SpeakerProfile> compute_profile(const SpeakerExtractor& extractor, std::span<const float> samples) {
  const float secs = static_cast<float>(samples.size()) / 16000.0f;
  if (secs < kMinEnrolmentSecs) {
    return err(CoreError::other(
        fmt::format("need at least {} s of speech, got {:.1f} s", static_cast<int>(kMinEnrolmentSecs), secs)));
  }
  const auto chunks = profile_chunks(samples.size());
  auto embeddings = embed_chunks(chunks, extractor, samples);
  if (embeddings.empty()) return err(CoreError::other("could not compute a voice fingerprint"));
  SpeakerProfile profile;
  profile.version = 1;
  profile.model_id = std::string(extractor.id());
  // Counts the whole input, including ranges that gave no embedding; one surviving embedding is
  // enough for a profile.
  profile.enrolled_secs = secs;
  profile.embeddings = std::move(embeddings);
  return profile;
}

CoreResult<Enrollment> new_enrollment(const std::filesystem::path& models_dir) {
  const models::ModelInfo* vad_model = models::find_model(models::kVadModelId);
  if (!vad_model || !models::is_installed(models_dir, models::kVadModelId)) {
    return err(CoreError::not_installed(std::string(models::kVadModelId)));
  }
  auto vad = asr::create_vad(models_dir / vad_model->id / std::string(vad_model->files[0].value_or("")),
                             kEnrolmentVad);
  if (!vad) return err(std::move(vad).error());
  return Enrollment{{}, {}, std::move(vad).value(), agc::AgcState(agc::AgcParams{}), 0.0f};
}

void feed_enrollment(Enrollment& enrollment, std::span<const float> chunk) {
  const std::vector<float> gained = agc::apply_auto_gain(enrollment.agc, std::vector<float>(chunk.begin(), chunk.end()));
  enrollment.pending.insert(enrollment.pending.end(), gained.begin(), gained.end());
  std::size_t used = 0;
  // Two 320-sample chunks make 640 pending: one window of 512 is taken and 128 wait for the next
  // call.
  for (; used + kVadWindow <= enrollment.pending.size(); used += kVadWindow) {
    enrollment.vad.accept(std::span<const float>(enrollment.pending).subspan(used, kVadWindow));
    if (enrollment.vad.detected()) enrollment.open_segment_secs += kVadWindowSecs;
  }
  enrollment.pending.erase(enrollment.pending.begin(), enrollment.pending.begin() + static_cast<std::ptrdiff_t>(used));
  collect_segments(enrollment);
}

void collect_segments(Enrollment& enrollment) {
  while (auto segment = enrollment.vad.front()) {
    enrollment.speech.insert(enrollment.speech.end(), segment->samples.begin(), segment->samples.end());
    enrollment.vad.pop();
    // These samples now count in speech, so keeping the open time would count them twice in the
    // progress.
    enrollment.open_segment_secs = 0;
  }
}

std::vector<float> finish_enrollment(Enrollment enrollment) {
  // Flushing must precede collecting, or a sentence still open would be lost. Samples in pending,
  // less than one window, are not part of the result.
  enrollment.vad.flush();
  collect_segments(enrollment);
  return std::move(enrollment.speech);
}

}  // namespace core::speaker
