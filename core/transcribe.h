#pragma once
// Whole-buffer transcription: audio of any length becomes one cleaned text.
// Up to 20 s is decoded at once; longer audio is cut into speech segments by a
// voice-activity detector and decoded in pieces of at most 20 s. The audio may
// come a piece at a time (a file as it is read): only the first 20 s and then
// the undecoded part of one segment are held.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/asr.h"
#include "core/closing-vad.h"
#include "core/error.h"
#include "core/joiner.h"
#include "core/vocab.h"

namespace core::asr {

// The longest stretch that one decode covers (20 s).
inline constexpr std::size_t kMaxDecodeSamples = 320000;

// Decodes one piece (tests replace it to watch the pieces).
using PieceDecoder = std::function<DecodeResult(std::span<const float> samples)>;

// One transcription fed in pieces of any size, in order; the decoder is the
// model's recogniser unless one is given. The model must outlive it.
class Transcription {
 public:
  Transcription(const LoadedModel& model, std::vector<vocab::WordFix> word_fixes, PieceDecoder decoder = {});

  // Fails when the detector cannot be made (audio longer than 20 s only).
  Result<void, CoreError> push(std::span<const float> samples);
  // The text of all the audio pushed.
  CoreResult<std::string> finish();

 private:
  void feed(std::span<const float> samples);
  void detect(std::span<const float> block);
  void take_segments(bool speech, bool closed);
  void add(std::span<const float> samples);
  // Decodes the rest of the segment but its last `trim` samples.
  void end_segment(std::size_t trim);
  void decode_piece(std::span<const float> piece);

  const LoadedModel& model_;
  std::vector<vocab::WordFix> word_fixes_;
  PieceDecoder decoder_;
  // The audio while it may still be decoded at once (up to 20 s).
  std::vector<float> head_;
  std::optional<ClosingVad> vad_;
  std::vector<float> block_;  // samples short of a detector window
  std::uint64_t fed_ = 0;     // samples given to the detector
  // The current segment's samples not yet decoded.
  std::vector<float> segment_;
  // The current segment was closed while speech went on, at `open_end_` of
  // the input: it goes on in the detector's next segment.
  bool open_ = false;
  std::uint64_t open_end_ = 0;
  joiner::SessionText text_;
};

CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes);

// The same with the decoder replaced (tests watch the decoded pieces); an
// empty one is the model's recogniser.
CoreResult<std::string> transcribe_samples(const LoadedModel& model, std::span<const float> samples,
                                           const std::vector<vocab::WordFix>& word_fixes,
                                           const PieceDecoder& decoder);

}  // namespace core::asr
