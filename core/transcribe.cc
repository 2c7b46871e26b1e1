#include "core/transcribe.h"

#include <algorithm>

#include "core/joiner.h"

namespace core::asr {
namespace {

constexpr std::size_t kVadBlock = 512;

// Speech segments of the buffer, in order; audio outside them is never decoded.
CoreResult<std::vector<std::vector<float>>> speech_segments(const LoadedModel& model,
                                                            std::span<const float> samples) {
  auto created = create_vad(model.vad_model_path, VadParams{0.5f, 300, 250});
  if (!created) return err(std::move(created).error());
  Vad& vad = *created;
  std::vector<std::vector<float>> segments;
  auto drain = [&] {
    for (auto& segment : vad.take_segments()) segments.push_back(std::move(segment.samples));
  };
  for (std::size_t at = 0; at < samples.size(); at += kVadBlock) {
    vad.accept(samples.subspan(at, std::min(kVadBlock, samples.size() - at)));
    drain();
  }
  vad.flush();
  drain();
  return segments;
}

}  // namespace

CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes) {
  return transcribe_samples(model, samples, word_fixes,
                            [&model](std::span<const float> piece) { return decode(*model.recognizer, piece); });
}

CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes,
                                           const PieceDecoder& decoder) {
  if (samples.size() <= kMaxDecodeSamples) {
    if (samples.empty()) return std::string();
    return vocab::clean_plain_text(word_fixes, decoder(samples).text);
  }
  auto segments = speech_segments(model, samples);
  if (!segments) return err(std::move(segments).error());

  joiner::SessionText text;
  text.sentence_start = true;
  text.capitalize = true;
  text.continuation = false;
  for (const auto& segment : *segments) {
    // Cuts fall at fixed sample counts, not between words.
    for (std::size_t at = 0; at < segment.size(); at += kMaxDecodeSamples) {
      std::span<const float> piece(segment.data() + at, std::min(kMaxDecodeSamples, segment.size() - at));
      std::vector<Word> words = decoder(piece).words;
      vocab::clean_transcript(word_fixes, words);
      std::vector<std::string> texts;
      texts.reserve(words.size());
      for (auto& w : words) texts.push_back(std::move(w.text));
      text.sentence_start = true;
      text.continuation = false;
      text.append_words(texts);
    }
  }
  return std::move(text.text);
}

}  // namespace core::asr
