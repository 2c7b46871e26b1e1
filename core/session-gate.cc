// Speaker gating points of the session ("Only my voice"). Each hook is called
// where the session's steps name it; without a speaker gate they let every
// stretch of speech and every committed word through, which is all a session
// without the gate needs. The speaker check replaces these bodies.
#include "core/session-state.h"

namespace core::session {

// Raw (un-gained) input for the per-word loudness history.
void SessionState::gate_raw_samples(std::span<const float>) {}

// At every speech onset: the verdict becomes pending, nothing is held.
void SessionState::gate_onset() {}

// Each chunk with speech while the user's voice holds (or may hold) the floor:
// the first segment check, or the take-over re-check.
bool SessionState::gate_speech_chunk(std::span<const float>) { return false; }

// Each chunk while another voice holds the floor (never reached without a gate,
// since gate_rejecting() is false).
void SessionState::gate_rejected_chunk(std::span<const float>, bool) {}

// Before a finalisation: a pending verdict runs the segment check first.
bool SessionState::gate_before_finalize() { return true; }

// The per-word check of newly committed words; without a gate every text is kept.
SessionState::GatedWords SessionState::gate_words_by_speaker(const std::vector<std::string>& texts,
                                                             const std::vector<asr::Word>& words, std::size_t n,
                                                             std::uint64_t) {
  GatedWords out;
  out.texts = texts;
  const std::size_t first = n >= texts.size() ? n - texts.size() : 0;
  for (std::size_t i = first; i < n && i < words.size(); ++i) out.words.push_back(words[i]);
  return out;
}

// Hold while the verdict is pending, release on accept, discard on reject;
// without a gate everything kept is typed now.
SessionState::Release SessionState::hold_or_release(std::vector<std::string> kept, std::size_t first_word,
                                                    std::size_t end_word) {
  Release out;
  out.type_now = std::move(kept);
  out.first_word = first_word;
  out.end_word = end_word;
  return out;
}

}  // namespace core::session
