#pragma once
// A voice detector that closes its open segment after every 5 s of speech.
//
// The library copies the whole open segment out again after every window of
// speech, so without a pause long enough to end it (a person reading aloud, a
// recorded lecture) each window costs more than the last, and the library
// holds the whole stretch. Closing the segment now and then bounds that copy
// and leaves the model's state, which decides when speech ends, as it was; its
// next window of speech opens a new segment.
#include <cstdint>
#include <optional>
#include <span>

#include "core/asr.h"

namespace core::asr {

// Speech after which the detector's open segment is closed (5 s).
inline constexpr std::uint64_t kSegmentCloseSamples = 5 * 16000;

class ClosingVad {
 public:
  explicit ClosingVad(Vad vad) : vad_(std::move(vad)) {}

  // Feeds the samples; true while speech is in progress, a close included.
  bool accept(std::span<const float> samples);
  // The last accept closed the open segment while speech went on: the last
  // segment queued stops where the speech did not.
  bool closed() const { return closed_; }
  // The finished segments, as the detector queued them.
  Vad& vad() { return vad_; }

 private:
  Vad vad_;
  std::uint64_t speech_run_ = 0;              // samples of speech since it began or the segment was closed
  std::optional<std::uint64_t> since_close_;  // samples fed since the segment was closed
  bool closed_ = false;
};

}  // namespace core::asr
