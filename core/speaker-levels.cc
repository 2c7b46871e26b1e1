/*
 * Reduces raw samples to one loudness level per fixed-size frame and reads order statistics from
 * the levels. Appending completes the carried partial frame first, then takes whole frames from
 * the input and carries the rest, so frame boundaries do not depend on how the stream is cut. The
 * oldest levels are erased and counted, and that count maps absolute sample positions to stored
 * indices.
 */
#include "core/speaker-levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace core::speaker {
namespace {

float frame_level(std::span<const float> frame) {
  float sum = 0;
  for (float s : frame) sum += s * s;
  const float mean = sum / static_cast<float>(frame.size());
  // The floor makes silence -120 dB instead of minus infinity. A NaN mean passes through std::max
  // unchanged and reaches the sort.
  return 10.0f * std::log10(std::max(mean, 1e-12f));
}

// The IEEE total order, so that a stray NaN cannot break the sort.
void total_order_sort(std::vector<float>& values) {
  std::sort(values.begin(), values.end(), [](float a, float b) {
    auto key = [](float f) {
      std::int32_t bits;
      static_assert(sizeof bits == sizeof f);
      std::memcpy(&bits, &f, sizeof f);
      // For negative values this flips all bits but the sign, so larger magnitudes sort lower.
      return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    return key(a) < key(b);
  });
}

}  // namespace

void append_levels(LevelHistory& history, std::span<const float> samples) {
  std::size_t used = 0;
  if (!history.pending.empty()) {
    used = std::min(kLevelFrame - history.pending.size(), samples.size());
    history.pending.insert(history.pending.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(used));
    if (history.pending.size() < kLevelFrame) return;
    history.levels.push_back(frame_level(history.pending));
    history.pending.clear();
  }
  for (; used + kLevelFrame <= samples.size(); used += kLevelFrame) {
    history.levels.push_back(frame_level(samples.subspan(used, kLevelFrame)));
  }
  history.pending.assign(samples.begin() + static_cast<std::ptrdiff_t>(used), samples.end());
  if (history.levels.size() > kMaxLevelFrames) {
    const std::size_t excess = history.levels.size() - kMaxLevelFrames;
    history.levels.erase(history.levels.begin(), history.levels.begin() + static_cast<std::ptrdiff_t>(excess));
    history.dropped += excess;
  }
}

std::optional<float> word_level(const LevelHistory& history, std::uint64_t start, std::uint64_t end) {
  auto position = [&](std::uint64_t sample) {
    const std::uint64_t frame = sample / kLevelFrame;
    // With 100 dropped, frame 102 maps to index 2 and frame 90 to 0; a plain unsigned subtraction
    // would wrap.
    return frame > history.dropped ? frame - history.dropped : 0;
  };
  const std::uint64_t first = position(start);
  const std::uint64_t last = std::min<std::uint64_t>(position(end), history.levels.size());
  if (first >= last) return std::nullopt;
  std::vector<float> span(history.levels.begin() + static_cast<std::ptrdiff_t>(first),
                          history.levels.begin() + static_cast<std::ptrdiff_t>(last));
  total_order_sort(span);
  // Integer division rounds down: ten levels give index 8, five give 3, one gives 0.
  return span[(span.size() - 1) * 9 / 10];
}

std::optional<float> own_level(std::span<const float> own_levels) {
  if (own_levels.size() < 5) return std::nullopt;
  std::vector<float> sorted(own_levels.begin(), own_levels.end());
  total_order_sort(sorted);
  return sorted[sorted.size() / 2];
}

}  // namespace core::speaker
