// Enrolment on the generated models: the recorder's windows and segments, the
// profile computed from the speech, and the road from recording to a gate that
// tells the user from another voice.
#include "core/speaker-enrollment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/speaker-itest-support.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace core::speaker {
namespace {

namespace ts = testing_support;

const SpeakerExtractor& extractor() { return test_extractor(); }

Enrollment recorder() {
  auto result = new_enrollment(ts::test_models_dir());
  if (!result) ts::skip("the voice-activity test model does not load: " + result.error().message());
  return std::move(result).value();
}

// A hum broken into sentences by pauses, as a user reads aloud.
std::vector<float> sentences(double hz, int count, double secs, double pause) {
  std::vector<float> out = ts::silence(pause);
  for (int i = 0; i < count; ++i) {
    ts::append(out, ts::tone(hz, secs, 0.2f));
    ts::append(out, ts::silence(pause));
  }
  return out;
}

void feed_in_chunks(Enrollment& e, const std::vector<float>& audio, std::size_t chunk = 320) {
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    feed_enrollment(e, std::span<const float>(audio).subspan(at, std::min(chunk, audio.size() - at)));
  }
}

TEST(ProfileChunksTest, FiveSecondChunksWithShortTailsJoined) {
  const struct {
    double secs;
    std::vector<double> chunks;
  } cases[] = {
      {8, {5, 3}}, {10, {5, 5}}, {12, {5, 7}}, {13, {5, 5, 3}}, {20, {5, 5, 5, 5}}, {7.5, {5, 2.5}}, {7.4, {7.4}}, {2, {2}},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<std::size_t>(c.secs * 16000);
    std::vector<double> got;
    std::size_t expected_start = 0;
    for (const auto& [start, end] : profile_chunks(n)) {
      EXPECT_EQ(start, expected_start);
      expected_start = end;
      got.push_back(static_cast<double>(end - start) / 16000);
    }
    EXPECT_EQ(expected_start, n);
    EXPECT_EQ(got, c.chunks) << c.secs << " s";
  }
  EXPECT_TRUE(profile_chunks(0).empty());
}

TEST(ComputeProfileItest, EightSecondsAtLeast) {
  auto eight = compute_profile(extractor(), ts::tone(150, 8.0, 0.2f));
  ASSERT_TRUE(eight.ok()) << eight.error().message();
  EXPECT_EQ(eight->version, 1u);
  EXPECT_EQ(eight->model_id, "speaker-campplus-zh-en");
  EXPECT_FLOAT_EQ(eight->enrolled_secs, 8.0f);
  EXPECT_EQ(eight->embeddings.size(), 2u);
  EXPECT_EQ(eight->embeddings[0].size(), 192u);

  auto twelve = compute_profile(extractor(), ts::tone(150, 12.0, 0.2f));
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(twelve->embeddings.size(), 2u);

  auto short_speech = compute_profile(extractor(), std::vector<float>(127400, 0.1f));
  ASSERT_FALSE(short_speech.ok());
  EXPECT_EQ(short_speech.error().message(), "need at least 8 s of speech, got 8.0 s");
}

TEST(ComputeProfileItest, ChunksWithoutAnEmbeddingAreLeftOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A value that is not a number spoils the embedding of its chunk only.
  auto speech = ts::tone(150, 15.0, 0.2f);
  speech[90000] = nan;  // in the second 5 s chunk
  auto profile = compute_profile(extractor(), speech);
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->embeddings.size(), 2u);
  // What is written reads back: no null stands in for a lost value.
  auto back = deserialize_profile(serialize_profile(*profile));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *profile);

  // With no chunk left, the recording fails instead of saving an unreadable file.
  speech[10] = nan;
  speech[170000] = nan;
  auto none = compute_profile(extractor(), speech);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "could not compute a voice fingerprint");
}

TEST(EnrollmentItest, NeedsTheVoiceActivityModel) {
  ts::TempDir empty;
  auto result = new_enrollment(empty.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), CoreError::not_installed("silero-vad"));
}

TEST(EnrollmentItest, HandsTheDetectorWholeWindows) {
  Enrollment e = recorder();
  feed_enrollment(e, ts::silence(0.02));
  EXPECT_EQ(e.pending.size(), 320u);
  feed_enrollment(e, ts::silence(0.02));
  EXPECT_EQ(e.pending.size(), 128u);
  EXPECT_TRUE(e.speech.empty());
  EXPECT_FLOAT_EQ(e.open_segment_secs, 0.0f);
}

TEST(EnrollmentItest, KeepsTheSpeechAndLeavesThePausesOut) {
  Enrollment e = recorder();
  feed_in_chunks(e, sentences(150, 3, 2.0, 1.0));
  // Three sentences of 2 s, each a finished segment; the pauses stay out.
  const double secs = static_cast<double>(e.speech.size()) / 16000;
  EXPECT_GT(secs, 5.0);
  EXPECT_LT(secs, 8.0);
  EXPECT_FLOAT_EQ(e.open_segment_secs, 0.0f);

  // While the user speaks, the open segment counts towards the progress.
  feed_in_chunks(e, ts::tone(150, 1.5, 0.2f));
  EXPECT_GT(e.open_segment_secs, 0.9f);
  const std::size_t before = e.speech.size();
  // Finishing mid-sentence keeps that sentence.
  std::vector<float> speech = finish_enrollment(std::move(e));
  EXPECT_GT(speech.size(), before + 16000);
}

TEST(EnrollmentItest, FromRecordingToAGateThatKnowsTheVoice) {
  Enrollment e = recorder();
  feed_in_chunks(e, sentences(150, 5, 2.2, 0.8));
  std::vector<float> speech = finish_enrollment(std::move(e));
  auto profile = compute_profile(extractor(), speech);
  ASSERT_TRUE(profile.ok()) << profile.error().message();

  ts::TempDir dir;
  const auto path = dir / "voice-fingerprint.json";
  ts::write_file(path, serialize_profile(*profile));
  auto loaded = load_profile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, *profile);

  auto gate = new_gate(test_extractor_ptr(), *loaded, {});
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  auto user = embed(*gate->extractor, ts::tone(150, 1.5, 0.05f));
  auto other = embed(*gate->extractor, ts::tone(400, 1.5, 0.2f));
  ASSERT_TRUE(user && other);
  EXPECT_GE(score(*gate->profile, *user), gate->params.accept_score);
  EXPECT_LT(score(*gate->profile, *other), gate->params.takeover_score);

  // A fingerprint of another speaker model makes no gate.
  SpeakerProfile foreign = *loaded;
  foreign.model_id = "speaker-eres2net-en";
  ts::write_file(path, serialize_profile(foreign));
  auto reloaded = load_profile(path);
  ASSERT_TRUE(reloaded.ok());
  auto refused = new_gate(test_extractor_ptr(), std::move(*reloaded), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "voice fingerprint was made with speaker-eres2net-en, not speaker-campplus-zh-en; record it again");
}

}  // namespace
}  // namespace core::speaker
