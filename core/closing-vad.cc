#include "core/closing-vad.h"

namespace core::asr {

bool ClosingVad::accept(std::span<const float> samples) {
  vad_.accept(samples);
  bool detected = vad_.detected();
  if (since_close_) {
    // The library runs its model once a whole window has come; until it has
    // run one since the close, its flag is only the closed segment's absence.
    *since_close_ += samples.size();
    if (!detected && *since_close_ < kVadWindow) {
      detected = true;
    } else {
      since_close_.reset();
    }
  }
  speech_run_ = detected ? speech_run_ + samples.size() : 0;
  closed_ = speech_run_ >= kSegmentCloseSamples;
  if (closed_) {
    vad_.flush();
    speech_run_ = 0;
    since_close_ = 0;
  }
  return detected;
}

}  // namespace core::asr
