#pragma once
// What a session keeps for "Only my voice": the verdict of the current
// stretch of speech with the words held back until it is decided, and the
// loudness history with the user's own word levels for the per-word check.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/speaker-levels.h"
#include "core/speaker.h"

namespace core::session {

enum class SpeakerVerdict { Pending, Accept, Reject };

std::string_view verdict_name(SpeakerVerdict verdict);

struct SpeakerHold {
  // Committed words kept back while the verdict is pending.
  std::vector<std::string> held;
  speaker::SpeakerGateParams params;
  SpeakerVerdict verdict = SpeakerVerdict::Accept;
};

struct WordGate {
  speaker::LevelHistory levels;
  // Levels (dBFS) of the user's recent words, oldest first, at most 30.
  std::vector<float> own_levels;
  speaker::SpeakerGateParams params;
};

inline constexpr std::size_t kMaxOwnLevels = 30;

// The similarity of some gained samples with the user's voice; none when no
// embedding could be made. The session embeds with its gate unless a test
// hands it one of these.
using Scorer = std::function<std::optional<float>(std::span<const float> samples)>;

}  // namespace core::session
