// The loudness history of the raw input and the levels read from it.
#include "core/speaker-levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace core::speaker {
namespace {

// Frames of constant amplitude, one level each: amplitude a gives 20 log10 a.
std::vector<float> frames_at(std::initializer_list<float> amplitudes) {
  std::vector<float> out;
  for (float a : amplitudes) out.insert(out.end(), kLevelFrame, a);
  return out;
}

float db(float amplitude) { return 20.0f * std::log10(amplitude); }

TEST(SpeakerLevelsTest, OneLevelPerWholeFrameCarryingTheRest) {
  LevelHistory history;
  append_levels(history, std::vector<float>(100, 0.5f));
  EXPECT_TRUE(history.levels.empty());
  EXPECT_EQ(history.pending.size(), 100u);
  append_levels(history, std::vector<float>(100, 0.5f));
  ASSERT_EQ(history.levels.size(), 1u);
  EXPECT_NEAR(history.levels[0], db(0.5f), 1e-4);
  EXPECT_EQ(history.pending.size(), 40u);

  // The carried samples complete the next frame; silence is -120 dBFS.
  append_levels(history, std::vector<float>(120 + 2 * kLevelFrame, 0.0f));
  ASSERT_EQ(history.levels.size(), 4u);
  EXPECT_NEAR(history.levels[1], 10.0f * std::log10(40 * 0.25f / 160), 1e-4);
  EXPECT_FLOAT_EQ(history.levels[2], -120.0f);
  EXPECT_FLOAT_EQ(history.levels[3], -120.0f);
  EXPECT_TRUE(history.pending.empty());
}

TEST(SpeakerLevelsTest, KeepsTwentySecondsAndCountsWhatItDropped) {
  LevelHistory history;
  // Frame k has amplitude (k + 1) / 4096, so its level says which frame it is.
  std::vector<float> samples;
  for (int k = 0; k < 2100; ++k) samples.insert(samples.end(), kLevelFrame, static_cast<float>(k + 1) / 4096.0f);
  append_levels(history, samples);
  ASSERT_EQ(history.levels.size(), kMaxLevelFrames);
  EXPECT_EQ(history.dropped, 100u);
  EXPECT_NEAR(history.levels.front(), db(101.0f / 4096.0f), 1e-4);

  // A span that begins before the oldest kept frame is clipped to the kept ones.
  auto clipped = word_level(history, 90 * kLevelFrame, 102 * kLevelFrame);
  ASSERT_TRUE(clipped);
  EXPECT_NEAR(*clipped, db(101.0f / 4096.0f), 1e-4);  // frames 100 and 101: index (2-1)*9/10 = 0
  // One that lies wholly before it gives nothing.
  EXPECT_FALSE(word_level(history, 10 * kLevelFrame, 100 * kLevelFrame));
  // Nor does one past the newest frame.
  EXPECT_FALSE(word_level(history, 2100 * kLevelFrame, 2110 * kLevelFrame));
}

TEST(SpeakerLevelsTest, WordLevelIsTheNinetiethPercentile) {
  LevelHistory history;
  // Ten frames in shuffled loudness: the 9th smallest (index 8) wins.
  append_levels(history, frames_at({0.3f, 0.9f, 0.1f, 0.5f, 0.8f, 0.2f, 1.0f, 0.4f, 0.6f, 0.7f, 0.05f}));
  auto ten = word_level(history, 0, 10 * kLevelFrame);
  ASSERT_TRUE(ten);
  EXPECT_NEAR(*ten, db(0.9f), 1e-4);
  // One frame: its own level; the end frame is exclusive.
  auto one = word_level(history, 2 * kLevelFrame + 5, 3 * kLevelFrame + 159);
  ASSERT_TRUE(one);
  EXPECT_NEAR(*one, db(0.1f), 1e-4);
  // Start and end inside one frame: nothing to measure.
  EXPECT_FALSE(word_level(history, 3 * kLevelFrame + 1, 3 * kLevelFrame + 150));
}

TEST(SpeakerLevelsTest, OwnLevelIsTheUpperMedianOfAtLeastFive) {
  EXPECT_FALSE(own_level(std::vector<float>{-20, -30, -25, -22}));
  EXPECT_FLOAT_EQ(*own_level(std::vector<float>{-20, -30, -25, -22, -40}), -25.0f);
  EXPECT_FLOAT_EQ(*own_level(std::vector<float>{-20, -30, -25, -22, -40, -21}), -22.0f);
}

}  // namespace
}  // namespace core::speaker
