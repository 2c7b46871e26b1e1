// The speaker score and the gate's model check, without the speech library.
#include "core/speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core::speaker {
namespace {

ExtractorPtr fake_extractor(std::string_view id) {
  return asr::share_handle(SpeakerExtractor{models::find_model(id), nullptr, 3}, asr::drop_extractor);
}

TEST(SpeakerScoreTest, OneEmbeddingGivesTheCosineWithIt) {
  SpeakerProfile profile{1, "m", 8, {{3.0f, 4.0f, 0.0f}}};  // not unit length: the centroid is normalised
  EXPECT_FLOAT_EQ(score(profile, std::vector<float>{0.6f, 0.8f, 0.0f}), 1.0f);
  EXPECT_FLOAT_EQ(score(profile, std::vector<float>{0.0f, 0.0f, 1.0f}), 0.0f);
  EXPECT_FLOAT_EQ(score(profile, std::vector<float>{-0.6f, -0.8f, 0.0f}), -1.0f);
}

TEST(SpeakerScoreTest, TheCentroidOfSeveralEmbeddingsDecides) {
  SpeakerProfile profile{1, "m", 8, {{1.0f, 0.0f}, {0.0f, 1.0f}}};
  const float half = std::sqrt(0.5f);
  EXPECT_NEAR(score(profile, std::vector<float>{half, half}), 1.0f, 1e-6);
  EXPECT_NEAR(score(profile, std::vector<float>{1.0f, 0.0f}), half, 1e-6);
}

TEST(SpeakerScoreTest, WorksOverTheCommonLength) {
  SpeakerProfile profile{1, "m", 8, {{1.0f, 0.0f}}};
  // The query's third component meets a zero in the centroid.
  EXPECT_FLOAT_EQ(score(profile, std::vector<float>{0.6f, 0.0f, 0.8f}), 0.6f);
  // Stored components beyond the query are ignored.
  SpeakerProfile longer{1, "m", 8, {{0.6f, 0.0f, 0.8f}}};
  EXPECT_FLOAT_EQ(score(longer, std::vector<float>{1.0f, 0.0f}), 1.0f);
  // An all-zero profile scores nothing.
  SpeakerProfile zero{1, "m", 8, {{0.0f, 0.0f}}};
  EXPECT_FLOAT_EQ(score(zero, std::vector<float>{1.0f, 0.0f}), 0.0f);
}

TEST(SpeakerScoreTest, ComponentsNearTheFloatLimitStillGiveTheCosine) {
  const float big = 3.0e38f;
  const float half = std::sqrt(0.5f);
  // Their sum, and the square of one, lie beyond the float range.
  SpeakerProfile summed{1, "m", 8, {{big, 0.0f}, {big, 0.0f}}};
  EXPECT_NEAR(score(summed, std::vector<float>{1.0f, 0.0f}), 1.0f, 1e-6);
  SpeakerProfile squared{1, "m", 8, {{big, big}}};
  EXPECT_NEAR(score(squared, std::vector<float>{half, half}), 1.0f, 1e-6);
  SpeakerProfile largest{1, "m", 8, {{std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}}};
  EXPECT_NEAR(score(largest, std::vector<float>{half, -half}), 1.0f, 1e-6);
}

TEST(SpeakerGateTest, RefusesAFingerprintOfAnotherModel) {
  auto extractor = fake_extractor("speaker-campplus-zh-en");
  SpeakerProfile profile{1, "speaker-other-model", 8, {{1.0f}}};
  auto gate = new_gate(extractor, profile, {});
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error().kind(), ErrorKind::Other);
  EXPECT_EQ(gate.error().message(),
            "voice fingerprint was made with speaker-other-model, not speaker-campplus-zh-en; record it again");
  // The refused gate let go of its extractor reference.
  EXPECT_EQ(extractor.use_count(), 1);

  profile.model_id = "speaker-campplus-zh-en";
  SpeakerGateParams params;
  params.recheck = false;
  auto accepted = new_gate(extractor, profile, params);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->extractor, extractor);
  EXPECT_EQ(*accepted->profile, profile);
  EXPECT_EQ(accepted->params, params);
  // Copies share the profile.
  SpeakerGate copy = *accepted;
  EXPECT_EQ(copy.profile.get(), accepted->profile.get());
}

}  // namespace
}  // namespace core::speaker
