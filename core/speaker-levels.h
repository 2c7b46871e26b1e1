#pragma once
// The loudness of the recent raw input in 10 ms frames, and the two robust
// levels read from it: a word's level (its 90th percentile) and the typical
// level of the user's own recent words (their median).
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace core::speaker {

inline constexpr std::size_t kLevelFrame = 160;
inline constexpr std::size_t kMaxLevelFrames = 2000;  // 20 s

struct LevelHistory {
  // dBFS per frame, oldest first; never below -120.
  std::deque<float> levels;
  // Frames dropped from the front: the frame of input samples 160k .. 160k+159
  // sits at position k - dropped.
  std::uint64_t dropped = 0;
  // Input after the last whole frame.
  std::vector<float> pending;
};

void append_levels(LevelHistory& history, std::span<const float> samples);

// The level of input samples start .. end (positions counted from the first
// sample the history was given); none when no kept frame lies in the span.
std::optional<float> word_level(const LevelHistory& history, std::uint64_t start, std::uint64_t end);

// The upper median of the user's own word levels; none with fewer than 5.
std::optional<float> own_level(std::span<const float> own_levels);

}  // namespace core::speaker
