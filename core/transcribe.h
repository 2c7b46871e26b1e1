#pragma once
// Whole-buffer transcription: a buffer of any length becomes one cleaned text.
// Buffers up to 20 s are decoded at once; longer ones are cut into speech
// segments by a voice-activity detector and decoded in pieces of at most 20 s.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/asr.h"
#include "core/error.h"
#include "core/vocab.h"

namespace core::asr {

// The longest stretch that one decode covers (20 s).
inline constexpr std::size_t kMaxDecodeSamples = 320000;

CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes);

// The same with the decoder replaced (tests watch the decoded pieces).
using PieceDecoder = std::function<DecodeResult(std::span<const float> samples)>;
CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes,
                                           const PieceDecoder& decoder);

}  // namespace core::asr
