/*
 * Computes voice embeddings with sherpa-onnx and compares them with a stored profile.
 * create_extractor checks the model and wraps the library handle in a shared pointer; embed runs
 * samples through it and returns a unit-length vector, or none on failure. load_profile reads and
 * checks the fingerprint file, and new_gate joins extractor and profile once their model ids
 * agree. score needs no library: it takes a profile and an embedding and gives their cosine.
 */
#include "core/speaker.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <memory>

#include "core/log.h"

namespace core::speaker {
namespace {

namespace fs = std::filesystem;

// These deleters hand the library's objects back to the library's own destroy functions on every
// way out, including an exception thrown halfway.
struct StreamDeleter {
  void operator()(const SherpaOnnxOnlineStream* stream) const { SherpaOnnxDestroyOnlineStream(stream); }
};
using StreamPtr = std::unique_ptr<const SherpaOnnxOnlineStream, StreamDeleter>;

struct EmbeddingDeleter {
  void operator()(const float* embedding) const { SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(embedding); }
};
using EmbeddingPtr = std::unique_ptr<const float, EmbeddingDeleter>;

// The order of calls is fixed: create the stream, feed it, mark the input as finished, ask whether
// it is ready, compute. Gives none if there is too little audio for an embedding. Exceptions are
// left to embed.
std::optional<std::vector<float>> compute_embedding(const SpeakerExtractor& extractor,
                                                    std::span<const float> samples) {
  StreamPtr stream(SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor.handle));
  if (!stream) return std::nullopt;
  if (!samples.empty()) {
    SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), kSampleRate, samples.data(),
                                         static_cast<int32_t>(samples.size()));
  }
  SherpaOnnxOnlineStreamInputFinished(stream.get());
  if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor.handle, stream.get())) return std::nullopt;
  EmbeddingPtr raw(SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor.handle, stream.get()));
  if (!raw || extractor.dim <= 0) return std::nullopt;
  // Copied out because the library's buffer is destroyed when raw goes out of scope.
  return std::vector<float>(raw.get(), raw.get() + extractor.dim);
}

// Unit length, unless all zero.
void normalize(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  // Written as a negation so that a NaN sum also returns here, not only zero.
  if (!(sum > 0)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

Result<std::string, CoreError> read_whole_file(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  // errno is read at once, before another call can change it.
  if (!file) return err(CoreError::io_errno(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    // A short read means end of file or an error, and ferror below tells which. A file of exactly
    // 8192 bytes takes a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return err(CoreError::io_errno(errno ? errno : EIO));
  return text;
}

}  // namespace

CoreResult<ExtractorPtr> load_extractor(const fs::path& models_dir) {
  return create_extractor(models_dir, models::kSpeakerModelId);
}

// The checks run from cheap to costly, each with its own error, and the library is not asked to
// load anything until the model is known, of the speaker kind and installed, and the library
// version is accepted.
CoreResult<ExtractorPtr> create_extractor(const fs::path& models_dir, std::string_view id) {
  const models::ModelInfo* model = models::find_model(id);
  if (!model) return err(CoreError::unknown_model(std::string(id)));
  if (model->kind != models::ModelKind::Speaker) {
    return err(CoreError::other(fmt::format("`{}` is not a speaker model", id)));
  }
  if (!models::is_installed(models_dir, id)) return err(CoreError::not_installed(std::string(id)));
  if (auto version = asr::check_library_version(); !version) return err(version.error());

  // config.model only points into this string, so it must stay alive until the create call
  // returns.
  const std::string file = asr::path_text(models_dir / model->id / std::string(model->files[0].value_or("")));
  SherpaOnnxSpeakerEmbeddingExtractorConfig config = {};
  config.model = file.c_str();
  config.num_threads = 1;
  config.debug = 0;
  config.provider = "cpu";
  // Stays null if creation throws, so an exception and a plain failure both end in load_failed
  // below.
  const SherpaOnnxSpeakerEmbeddingExtractor* handle = nullptr;
  try {
    handle = SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "speaker: creating the extractor: {}", e.what());
  } catch (...) {
    log::warn(kLogTarget, "speaker: creating the extractor failed");
  }
  if (!handle) return err(CoreError::load_failed(std::string(id)));
  const std::int32_t dim = SherpaOnnxSpeakerEmbeddingExtractorDim(handle);
  return asr::share_handle(SpeakerExtractor{model, handle, dim}, asr::drop_extractor);
}

std::optional<std::vector<float>> embed(const SpeakerExtractor& extractor, std::span<const float> samples) {
  if (!extractor.handle) return std::nullopt;
  // The library takes the sample count as int32_t; a longer span would be cut by the cast in
  // compute_embedding.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  std::optional<std::vector<float>> embedding;
  // ONNX Runtime's exceptions pass through the library's C functions.
  try {
    embedding = compute_embedding(extractor, samples);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "speaker: embedding: {}", e.what());
    return std::nullopt;
  } catch (...) {
    log::warn(kLogTarget, "speaker: embedding failed");
    return std::nullopt;
  }
  if (!embedding) return std::nullopt;
  // Must come before normalize: dividing by an infinite norm would turn finite components into 0
  // and infinite ones into NaN.
  for (float x : *embedding) {
    if (!std::isfinite(x)) {
      log::warn(kLogTarget, "speaker: the embedding holds a value that is not a number; ignored");
      return std::nullopt;
    }
  }
  normalize(*embedding);
  return embedding;
}

// The stored embeddings are summed, not averaged, since dividing by the norm cancels the count.
// With {1,0} and {0,1} stored, the sum is (1,1) and its norm 1.414, so the query {1,0} scores
// 0.707. The result is a cosine only if the given embedding has unit length, as embed returns it.
float score(const SpeakerProfile& profile, std::span<const float> embedding) {
  // In double: finite components near the float limit overflow neither the
  // centroid's sums nor its squares.
  std::vector<double> centroid(embedding.size(), 0.0);
  for (const auto& stored : profile.embeddings) {
    const std::size_t n = std::min(stored.size(), centroid.size());
    for (std::size_t i = 0; i < n; ++i) centroid[i] += stored[i];
  }
  double squares = 0;
  for (double x : centroid) squares += x * x;
  // Also the way out for an empty embedding or a profile without any; without it the division
  // below would give NaN.
  if (!(squares > 0)) return 0.0f;
  const double norm = std::sqrt(squares);
  double dot = 0;
  for (std::size_t i = 0; i < centroid.size(); ++i) dot += centroid[i] / norm * embedding[i];
  return static_cast<float>(dot);
}

CoreResult<SpeakerProfile> load_profile(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return err(std::move(text).error());
  auto parsed = deserialize_profile(*text);
  if (!parsed) return err(CoreError::other(fmt::format("{}: {}", asr::path_text(path), parsed.error())));
  SpeakerProfile profile = std::move(parsed).value();
  bool valid = !profile.embeddings.empty();
  for (const auto& e : profile.embeddings) {
    // Every embedding must match the first in length, because score would quietly skip the
    // components a shorter one lacks.
    valid = valid && e.size() == profile.embeddings.front().size();
    // A number beyond the float range reads as infinity and would make every
    // score meaningless.
    for (float x : e) valid = valid && std::isfinite(x);
  }
  if (!valid) return err(CoreError::other(fmt::format("{}: invalid voice fingerprint", asr::path_text(path))));
  return profile;
}

// Embeddings of different models cannot be compared, so the ids must be equal. A null extractor
// counts as an empty id instead of being dereferenced. On refusal the by-value arguments are
// released, and with them the extractor reference.
CoreResult<SpeakerGate> new_gate(ExtractorPtr extractor, SpeakerProfile profile, SpeakerGateParams params) {
  const std::string_view id = extractor ? extractor->id() : std::string_view();
  if (profile.model_id != id) {
    return err(CoreError::other(
        fmt::format("voice fingerprint was made with {}, not {}; record it again", profile.model_id, id)));
  }
  // The profile moves into a shared constant object, so copies of the gate do not copy the
  // embeddings.
  return SpeakerGate{std::move(extractor), std::make_shared<const SpeakerProfile>(std::move(profile)), params};
}

}  // namespace core::speaker
