/*
 * Checks the automatic gain control through apply_auto_gain and the state that it updates. Some
 * tests start from a fresh state and let it develop over many frames; others write the floor,
 * speech level and gain into the state by hand, so that one frame reaches one particular branch.
 * Levels come mostly from constant signals, whose power is known exactly, so the expected gains
 * can be worked out on paper. Seeded noise serves where two runs over the same audio are compared.
 */
#include "core/agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using core::agc::AgcParams;
using core::agc::AgcState;
using core::agc::apply_auto_gain;

// A frame whose level is `db` dBFS (a constant signal of that power).
std::vector<float> frames_at(float db, std::size_t frames = 1) {
  // The mean square of a constant signal is the square of its sample, so the measured level comes
  // out as `db`: -20 gives samples of 0.1 and a power of 0.01.
  return std::vector<float>(frames * 160, std::pow(10.0f, db / 20.0f));
}

float db(float gain) { return std::pow(10.0f, gain / 20.0f); }

TEST(AutoGainTest, EmptyInputChangesNothing) {
  AgcState state;
  EXPECT_TRUE(apply_auto_gain(state, {}).empty());
  EXPECT_FALSE(state.floor_db);
  EXPECT_FALSE(state.speech_db);
  EXPECT_EQ(state.gain_db, 0.0f);
}

TEST(AutoGainTest, SoftLimiterBendsOnlyAboveTheLimit) {
  struct Case {
    float limit;
    float in;
    float out;
  };
  // Worked for limit 0.8 and input 1.0: the knee is 0.99 - 0.8 = 0.19, and 0.8 + 0.19 * tanh(0.2 /
  // 0.19) = 0.9487. With limit 0.5 the knee widens to 0.49.
  const Case cases[] = {
      {0.8f, 0.0f, 0.0f},         {0.8f, 0.5f, 0.5f},          {0.8f, 0.8f, 0.8f},
      {0.8f, -0.8f, -0.8f},       {0.8f, 0.81f, 0.8099908f},   {0.8f, 1.0f, 0.9487372f},
      {0.8f, -1.0f, -0.9487372f}, {0.8f, 2.0f, 0.9899988f},    {0.8f, 1000.0f, 0.99f},
      {0.5f, 1.0f, 0.8773160f},
  };
  for (const Case& c : cases) {
    // Fewer than 160 samples at 0 dB: only scaled by 1 and limited; no frame is measured.
    AgcParams params;
    params.limit = c.limit;
    AgcState state(params);
    std::vector<float> out = apply_auto_gain(state, {c.in});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0], c.out, 2e-6) << c.limit << " " << c.in;
    EXPECT_LE(std::fabs(out[0]), 0.99f);
    EXPECT_FALSE(state.floor_db);
  }
}

TEST(AutoGainTest, SilenceRaisesTheGainAtTheInitialRate) {
  AgcState state;
  std::vector<float> zeros(320, 0.0f);  // the microphone's 20 ms chunks
  for (int chunk = 1; chunk <= 100; ++chunk) {
    std::vector<float> out = apply_auto_gain(state, zeros);
    ASSERT_EQ(out, zeros);
    // A chunk is two frames and a frame adds 30 dB/s * 0.01 s = 0.3 dB, so one chunk gives 0.6 dB
    // and 25 chunks give 15 dB.
    if (chunk == 1) {
      EXPECT_NEAR(state.gain_db, 0.6f, 1e-5);
    }
    if (chunk == 25) {
      EXPECT_NEAR(state.gain_db, 15.0f, 1e-3);
    }
  }
  // Silence measures as -120 dB, but the floor tracker clamps its input at -90.
  EXPECT_EQ(state.floor_db, -90.0f);
  EXPECT_FALSE(state.speech_db);
  EXPECT_NEAR(state.gain_db, 30.0f, 1e-3);  // 1 s at 30 dB/s; the noise cap is 40 dB
  apply_auto_gain(state, zeros);
  // Exact, because a gain that has reached the wanted value is replaced by that value, with no
  // further addition.
  EXPECT_EQ(state.gain_db, 30.0f);
}

// One whole frame from a given state: the trackers and the gain afterwards.
TEST(AutoGainTest, TrackersAndGainFollowTheFrameLevel) {
  // NaN compares unequal even to itself, so the loop below has to ask with isnan.
  const float kNone = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    float floor, speech, gain;  // before (NaN: empty)
    float level;
    float floor_after, speech_after, gain_after;
  };
  // In the noise cap row, speech at -30 wants -18 + 30 = 12 dB while a floor at -60 allows only
  // -50 + 60 = 10, so the gain drops from 20 to 10 within one frame. Where the gain rises freely,
  // it gains 0.3 dB a frame before speech and 0.03 dB once speech_db is set, even if this very
  // frame set it.
  const Case cases[] = {
      {"first frame sets the floor, is no speech", kNone, kNone, 0, -60, -60, kNone, 0.3f},
      {"floor falls half way", -60, kNone, 0, -70, -65, kNone, 0.3f},
      {"floor rises 1 dB/s", -60, kNone, 0, -50, -59.99f, kNone, 0.3f},
      {"floor is clamped at -90", -85, kNone, 0, -120, -87.5f, kNone, 0.3f},
      {"first speech: slow rise, noise cap", -60, kNone, 0, -30, -59.99f, -30, 0.03f},
      {"speech rises half way", -60, -30, 0, -20, -59.99f, -25, 0.03f},
      {"speech falls 2 dB/s", -60, -30, 0, -35, -59.99f, -30.02f, 0.03f},
      {"a small fall in full", -60, -30, 0, -30.01f, -59.99f, -30.01f, 0.03f},
      {"noise cap: 12 dB wanted, 10 dB allowed", -60, -30, 20, -60, -60, -30, 10},
      {"too loud: gain falls at once to 0", -90, kNone, 25, -10, -89.99f, -10, 0},
      {"wanted is reached, not passed", -90, -40, 21.99f, -120, -90, -40, 22},
  };
  for (const Case& c : cases) {
    AgcState state;
    if (!std::isnan(c.floor)) state.floor_db = c.floor;
    if (!std::isnan(c.speech)) state.speech_db = c.speech;
    state.gain_db = c.gain;
    apply_auto_gain(state, c.level <= -120 ? std::vector<float>(160, 0.0f) : frames_at(c.level));
    ASSERT_TRUE(state.floor_db) << c.what;
    EXPECT_NEAR(*state.floor_db, c.floor_after, 1e-3) << c.what;
    EXPECT_EQ(state.speech_db.has_value(), !std::isnan(c.speech_after)) << c.what;
    if (state.speech_db && !std::isnan(c.speech_after)) {
      EXPECT_NEAR(*state.speech_db, c.speech_after, 1e-3) << c.what;
    }
    EXPECT_NEAR(state.gain_db, c.gain_after, 1e-3) << c.what;
  }
}

TEST(AutoGainTest, QuietFramesAreNeverSpeech) {
  AgcParams params;
  // With no margin the absolute -80 dB gate decides: -85 lies above the floor yet is refused, -79
  // passes.
  params.speech_margin_db = 0;
  AgcState state(params);
  // Without a preset floor the first frame would become the floor itself and could not lie above
  // it.
  state.floor_db = -90;
  apply_auto_gain(state, frames_at(-85));
  EXPECT_FALSE(state.speech_db);
  apply_auto_gain(state, frames_at(-79));
  EXPECT_TRUE(state.speech_db);
}

TEST(AutoGainTest, LoudWordAfterQuietStart) {
  AgcState state;
  // The steady -70 dB is its own floor, so it stays below the speech margin. At 0.3 dB a frame the
  // gain meets its cap after 67 of the 100 frames.
  apply_auto_gain(state, frames_at(-70, 100));
  EXPECT_NEAR(state.gain_db, 20.0f, 1e-3);  // the noise cap: -50 - (-70)
  EXPECT_FALSE(state.speech_db);

  // The first loud frame takes the gain straight down, for the whole frame.
  std::vector<float> word = frames_at(-24);
  std::vector<float> out = apply_auto_gain(state, word);
  ASSERT_TRUE(state.speech_db);
  // The speech level is now -24, so the wanted gain is -18 + 24 = 6 dB.
  EXPECT_NEAR(state.gain_db, 6.0f, 1e-3);
  // The amplified samples stay far below the limit of 0.8, so the limiter returns them as they are
  // and the plain product can be compared.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], word[i] * db(state.gain_db)) << i;

  // Quieter speech later lets the gain rise by 0.03 dB a frame at most,
  // ramping linearly from the old gain to the new one inside each frame.
  state.speech_db = -40;  // wanted 22 dB
  // Less than 12 dB above the floor near -70, so these frames do not count as speech and leave
  // speech_db alone.
  std::vector<float> quiet = frames_at(-60);
  for (int frame = 1; frame <= 10; ++frame) {
    const float before = state.gain_db;
    out = apply_auto_gain(state, quiet);
    ASSERT_NEAR(state.gain_db - before, 0.03f, 1e-4) << frame;
    const float a = db(before), b = db(state.gain_db);
    // Sample i uses the fraction (i + 1) / 160, so the last sample sits on the new gain and the
    // next frame continues from there without a jump.
    EXPECT_FLOAT_EQ(out[0], quiet[0] * (a + (b - a) / 160));
    EXPECT_FLOAT_EQ(out[79], quiet[79] * (a + (b - a) * 80 / 160));
    EXPECT_FLOAT_EQ(out[159], quiet[159] * b);
  }
  EXPECT_NEAR(state.gain_db, 6.3f, 1e-3);
}

TEST(AutoGainTest, OnlyWholeFramesChangeTheState) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(16000);
  for (float& s : audio) s = noise(rng);

  AgcState whole;
  const std::vector<float> out = apply_auto_gain(whole, audio);
  ASSERT_EQ(out.size(), audio.size());

  // Split at frame boundaries: the same output and state.
  AgcState split;
  std::vector<float> joined;
  for (std::size_t at = 0; at < audio.size(); at += 320) {
    std::vector<float> chunk(audio.begin() + at, audio.begin() + std::min(at + 320, audio.size()));
    std::vector<float> part = apply_auto_gain(split, chunk);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // Exact equality can be asked for: both runs do the same arithmetic in the same order, and what
  // one frame hands to the next lives in the state.
  EXPECT_EQ(joined, out);
  EXPECT_EQ(split.gain_db, whole.gain_db);
  EXPECT_EQ(split.floor_db, whole.floor_db);
  EXPECT_EQ(split.speech_db, whole.speech_db);

  // 500 samples: three frames, then 20 samples at the gain after the third.
  AgcState three;
  std::vector<float> chunk(audio.begin(), audio.begin() + 500);
  std::vector<float> part = apply_auto_gain(three, chunk);
  AgcState frames;
  // The reference stops at the last whole frame; an equal state shows that the 20 extra samples
  // were not measured.
  apply_auto_gain(frames, std::vector<float>(audio.begin(), audio.begin() + 480));
  EXPECT_EQ(three.gain_db, frames.gain_db);
  EXPECT_EQ(three.floor_db, frames.floor_db);
  for (std::size_t i = 480; i < 500; ++i) EXPECT_FLOAT_EQ(part[i], chunk[i] * db(three.gain_db));
}

TEST(AutoGainTest, BrokenSamplesDoNotPoisonTheState) {
  AgcState state;
  std::vector<float> bad = frames_at(-40);
  bad[3] = std::numeric_limits<float>::quiet_NaN();
  bad[4] = std::numeric_limits<float>::infinity();
  std::vector<float> out = apply_auto_gain(state, bad);
  // An infinite sample drives tanh to 1 and lands on 0.8 + 0.19 = 0.99.
  EXPECT_NEAR(out[4], 0.99f, 1e-6);
  apply_auto_gain(state, frames_at(-70, 50));
  ASSERT_TRUE(state.floor_db);
  EXPECT_TRUE(std::isfinite(*state.floor_db));
  EXPECT_TRUE(std::isfinite(state.gain_db));
  // About 1.8 dB: 0.3 from the bad frame, measured as silence, then 50 frames at 0.03, since -70
  // counts as speech over a floor near -90.
  EXPECT_GT(state.gain_db, 0.0f);
  for (float s : apply_auto_gain(state, frames_at(-30))) ASSERT_TRUE(std::isfinite(s));
}

}  // namespace
