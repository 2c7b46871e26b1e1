// The speaker extractor on the generated CAM++-shaped model: loading, the
// refusals of other models, embeddings of synthetic voices, and sharing one
// extractor between threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/speaker.h"
#include "core/speaker-itest-support.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace core::speaker {
namespace {

namespace ts = testing_support;

const SpeakerExtractor& extractor() { return test_extractor(); }

// Scores the second voice against a profile holding only the first one's embedding. ASSERT cannot
// be used in a function that returns a value, so a missing embedding is recorded by EXPECT and 0
// is returned, which also fails both bounds the callers set.
float similarity(const std::vector<float>& a, const std::vector<float>& b) {
  auto ea = embed(extractor(), a);
  auto eb = embed(extractor(), b);
  EXPECT_TRUE(ea && eb);
  if (!ea || !eb) return 0;
  return score(SpeakerProfile{1, "m", 1, {*ea}}, *eb);
}

TEST(SpeakerExtractorItest, LoadsTheSpeakerModelOnly) {
  EXPECT_EQ(extractor().id(), "speaker-campplus-zh-en");
  EXPECT_EQ(extractor().dim, 192);

  // The first three ids are known models of another kind, hence Other. The last differs from the
  // speaker model's id only in letter case and must be unknown, so lookup is case-sensitive.
  const struct {
    const char* id;
    ErrorKind kind;
    std::string message;
  } refused[] = {
      {"silero-vad", ErrorKind::Other, "`silero-vad` is not a speaker model"},
      {"parakeet-tdt-0.6b-v2-int8", ErrorKind::Other, "`parakeet-tdt-0.6b-v2-int8` is not a speaker model"},
      {"parakeet-tdt-0.6b-v3-int8", ErrorKind::Other, "`parakeet-tdt-0.6b-v3-int8` is not a speaker model"},
      {"Speaker-CAMPPlus-zh-en", ErrorKind::UnknownModel, "unknown model id `Speaker-CAMPPlus-zh-en`"},
  };
  for (const auto& c : refused) {
    auto result = create_extractor(ts::test_models_dir(), c.id);
    ASSERT_FALSE(result.ok()) << c.id;
    EXPECT_EQ(result.error().kind(), c.kind) << c.id;
    EXPECT_EQ(result.error().message(), c.message);
  }

  // A known id whose files are absent has its own error, distinct from the refusals above.
  ts::TempDir empty;
  auto absent = load_extractor(empty.path());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), CoreError::not_installed("speaker-campplus-zh-en"));
}

TEST(SpeakerExtractorItest, EmbeddingsTellVoicesApartAtAnyLoudness) {
  const auto low = ts::tone(150, 1.5, 0.3f);
  // A tenth of the amplitude, 20 dB quieter, must leave the embedding almost unchanged.
  const auto low_quiet = ts::tone(150, 1.5, 0.03f);
  const auto high = ts::tone(400, 1.5, 0.3f);
  EXPECT_GT(similarity(low, low_quiet), 0.99f);
  EXPECT_LT(similarity(low, high), 0.0f);

  auto e = embed(extractor(), low);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 192u);
  // This is the squared length; no root is needed, since a unit vector gives 1 either way.
  float norm = 0;
  for (float x : *e) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5);
}

TEST(SpeakerExtractorItest, NoEmbeddingForNothingOrForValuesThatAreNotNumbers) {
  EXPECT_FALSE(embed(extractor(), std::vector<float>{}));
  // One bad sample (a broken driver, a float WAV file) would make every
  // component NaN: no embedding rather than a poisoned one.
  auto audio = ts::tone(150, 1.5, 0.3f);
  audio[4000] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(embed(extractor(), audio));
}

// The expected embeddings are computed before the threads start and compared exactly. The two
// threads use different voices, so state leaking from one call into the other would show up as a
// mismatch.
TEST(SpeakerExtractorItest, ThreadsShareOneExtractor) {
  const auto voice = ts::tone(150, 1.0, 0.3f);
  const auto other = ts::tone(400, 1.0, 0.3f);
  const auto expect_voice = embed(extractor(), voice);
  const auto expect_other = embed(extractor(), other);
  ASSERT_TRUE(expect_voice && expect_other);
  auto run = [&](const std::vector<float>& audio, const std::vector<float>& expected, int* wrong) {
    for (int i = 0; i < 40; ++i) {
      auto e = embed(extractor(), audio);
      if (!e || *e != expected) ++*wrong;
    }
  };
  // Each thread writes its own counter, and the sum is read only after both joins, so no atomic is
  // needed.
  int wrong_a = 0;
  int wrong_b = 0;
  // std::thread copies its arguments unless they are wrapped in cref; the referenced vectors
  // outlive both joins.
  std::thread a(run, std::cref(voice), std::cref(*expect_voice), &wrong_a);
  std::thread b(run, std::cref(other), std::cref(*expect_other), &wrong_b);
  a.join();
  b.join();
  EXPECT_EQ(wrong_a + wrong_b, 0);
}

}  // namespace
}  // namespace core::speaker
