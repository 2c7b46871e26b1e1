/*
 * Checks the streaming resampler, the framing and the channel averaging. The resampler is compared
 * with a slow reference built from the filter's formula, with itself under different chunk sizes,
 * and with signals whose result is known in advance, such as constants, impulses and sines.
 * Streaming tests create a resampler, feed it with resample and call flush last, since flushing
 * pushes zeros into its history. Inputs come from seeded generators, so a failure can be repeated.
 */
#include "core/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

namespace core::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The seed fixes the sequence, so two calls with the same arguments give equal input. Samples lie
// between -1 and 1.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (float& s : out) s = dist(rng);
  return out;
}

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, double amplitude = 1.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// Feeds `input` in chunks of random sizes (0 included).
std::vector<float> resample_in_chunks(Resampler& r, const std::vector<float>& input, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, 700);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size();) {
    // A size of 0 leaves `at` unchanged, so the loop passes an empty chunk and draws again. The
    // minimum clips the last chunk to what is left. The tail is not flushed here; callers do that
    // themselves.
    std::size_t n = std::min(size(rng), input.size() - at);
    auto part = resample(r, std::span(input).subspan(at, n));
    out.insert(out.end(), part.begin(), part.end());
    at += n;
  }
  return out;
}

// The filter computed straight from its definition, with the output position
// accumulated in floating point; the reference for the fast path.
std::vector<float> reference_resample(const std::vector<float>& input, std::uint32_t in_rate,
                                      std::uint32_t out_rate) {
  const double pi = std::numbers::pi;
  // For 48000 to 16000 Hz the cutoff is 1/3 x 0.92 = 0.306667, the half width ceil(39.13) = 40 and
  // the step 3. When upsampling, the ratio is capped at 1, so the cutoff stays 0.92.
  double cutoff = std::min(static_cast<double>(out_rate) / in_rate, 1.0) * 0.92;
  auto hw = static_cast<std::int64_t>(std::ceil(12.0 / cutoff));
  double step = static_cast<double>(in_rate) / out_rate;
  // The leading zeros put the first input sample at index hw, which is also the first output
  // position, so output 0 is centred on input 0.
  std::vector<float> history(static_cast<std::size_t>(hw), 0.0f);
  history.insert(history.end(), input.begin(), input.end());
  auto n = static_cast<std::int64_t>(history.size());
  std::vector<float> out;
  // The strict comparison must match the one in resample, or the two outputs would differ in
  // length.
  for (double position = static_cast<double>(hw); static_cast<double>(n) > position + hw; position += step) {
    auto c = static_cast<std::int64_t>(std::floor(position));
    double sum = 0.0;
    for (std::int64_t j = c - hw + 1; j <= c + hw; ++j) {
      if (j < 0 || j >= n) continue;
      double u = static_cast<double>(j) - position;
      if (std::abs(u) >= static_cast<double>(hw)) continue;
      // At u = 0 the quotient would be 0/0, so its limit, the cutoff, is used instead.
      double s = std::abs(u) < 1e-9 ? cutoff : std::sin(pi * cutoff * u) / (pi * cutoff * u) * cutoff;
      // Maps u from -hw..hw to x from 0..1. The window is then 0.42 + 0.5 + 0.08 = 1 at the centre
      // and 0.42 - 0.5 + 0.08 = 0 at both ends.
      double x = (u / static_cast<double>(hw) + 1.0) * 0.5;
      double w = 0.42 - 0.5 * std::cos(2 * pi * x) + 0.08 * std::cos(4 * pi * x);
      sum += static_cast<double>(history[static_cast<std::size_t>(j)]) * w * s;
    }
    out.push_back(static_cast<float>(sum));
  }
  return out;
}

TEST(Resampler, DerivedValues) {
  struct Case {
    std::uint32_t in_rate;
    double step;
    double cutoff;
    std::uint32_t half_width;
  };
  // For 22050 Hz, 12 / 0.667574 is 17.98, which rounds up to 18. For 8000 and 16000 Hz the cutoff
  // is 0.92 and 12 / 0.92 = 13.04 gives 14.
  for (const Case& c : {Case{8000, 0.5, 0.92, 14}, Case{16000, 1.0, 0.92, 14}, Case{22050, 1.378125, 0.667574, 18},
                        Case{44100, 2.75625, 0.333787, 36}, Case{48000, 3.0, 0.306667, 40},
                        Case{96000, 6.0, 0.153333, 79}}) {
    SCOPED_TRACE(c.in_rate);
    Resampler r = new_resampler(c.in_rate, 16000);
    EXPECT_DOUBLE_EQ(r.step, c.step);
    EXPECT_NEAR(r.cutoff, c.cutoff, 1e-6);
    EXPECT_EQ(r.half_width, c.half_width);
    EXPECT_EQ(r.history, std::vector<float>(c.half_width, 0.0f));
    EXPECT_EQ(r.position(), static_cast<double>(c.half_width));
  }
}

// Exact equality is right here because equal rates copy the samples without filtering, and so
// leave nothing to flush.
TEST(Resampler, EqualRatesPassThrough) {
  Resampler r = new_resampler(16000, 16000);
  std::vector<float> input = noise(1000, 1);
  EXPECT_EQ(resample(r, input), input);
  EXPECT_THAT(flush(r), IsEmpty());
  EXPECT_EQ(resample_buffer(input, 16000, 16000), input);
}

TEST(Resampler, HoldsBackUntilHalfWidthBeyondPosition) {
  // The half width is 40, so 40 zeros plus 40 samples make a history of 80. Position 40 plus 40 is
  // not below 80, and no output is due yet.
  Resampler r = new_resampler(48000, 16000);
  EXPECT_THAT(resample(r, std::vector<float>(40, 1.0f)), IsEmpty());
  // The 41st sample lies more than 40 samples beyond the first position.
  EXPECT_EQ(resample(r, std::vector<float>(1, 1.0f)).size(), 1u);
}

// Output 0 has silence under nearly half its taps. It gets the centre weight of about 0.307 plus
// half of the remaining 0.693, or about 0.65, hence the bound of 0.75.
TEST(Resampler, ConstantInputSettlesNearOne) {
  Resampler r = new_resampler(48000, 16000);
  std::vector<float> out = resample(r, std::vector<float>(4800, 1.0f));
  ASSERT_GT(out.size(), 100u);
  // Output m is centred on input 3m: from m = 14 on no tap reaches the
  // silence before the first sample.
  EXPECT_LT(out[0], 0.75f);
  for (std::size_t m = 14; m < out.size(); ++m) {
    EXPECT_NEAR(out[m], 1.0f, 2e-3) << m;
    EXPECT_NE(out[m], 1.0f) << "weights are not normalised";
  }
}

TEST(Resampler, MatchesTheFilterDefinition) {
  // 47999 Hz and 767999 Hz have too many phases for a weight table; 8000 Hz
  // upsamples.
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 47999u, 767999u}) {
    SCOPED_TRACE(rate);
    std::vector<float> input = noise(rate / 4, rate);
    std::vector<float> expected = reference_resample(input, rate, 16000);
    Resampler r = new_resampler(rate, 16000);
    std::vector<float> got = resample_in_chunks(r, input, 7);
    // Asserted rather than expected, because the loop below indexes both lists by the same count.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << i;
  }
}

// A rate one above a common one has thousands of phases and no weight table;
// it must not cost much more than the common rate (it once took 30 times as
// long). The best of three runs each, so a busy machine does not decide.
TEST(Resampler, AnOddRateCostsLittleMoreThanACommonOne) {
  auto best_time = [](std::uint32_t rate) {
    std::vector<float> input = noise(rate, 5);
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<float> out = resample_buffer(input, rate, 16000);
      best = std::min(best, std::chrono::steady_clock::now() - start);
      EXPECT_EQ(out.size(), 16000u);
    }
    return std::chrono::duration<double>(best).count();
  };
  // 44101 shares no factor with 16000, so it has 16000 phases of 72 taps, 1152000 weights, above
  // the table limit of 1048576. 44100 needs only 160 phases. Without this check the timing could
  // compare two table-based runs.
  ASSERT_TRUE(new_resampler(44101, 16000).phase_weights.empty());
  const double common = best_time(44100);
  const double odd = best_time(44101);
  // The bound is a ratio of two times from the same machine, so it does not depend on how fast
  // that machine is.
  EXPECT_LT(odd, 6 * common) << "44100 Hz: " << common << " s, 44101 Hz: " << odd << " s";
}

TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 47999u}) {
    SCOPED_TRACE(rate);
    std::vector<float> input = noise(rate / 2, 3);
    Resampler whole = new_resampler(rate, 16000);
    std::vector<float> expected = resample(whole, input);
    std::vector<float> expected_tail = flush(whole);
    for (unsigned seed : {1u, 2u, 3u}) {
      Resampler r = new_resampler(rate, 16000);
      // Floats are compared exactly: the position is kept in integers, so chunk borders must not
      // alter even the last bit.
      EXPECT_EQ(resample_in_chunks(r, input, seed), expected);
      // The history stays trimmed to the look-back of the next position.
      EXPECT_LE(r.history.size(), 2 * r.half_width + 2);
      EXPECT_EQ(flush(r), expected_tail);
    }
  }
}

TEST(Resampler, OutputSampleCentredOnInputTime) {
  std::vector<float> input(3000, 0.0f);
  input[300] = 1.0f;
  std::vector<float> out = resample_buffer(input, 48000, 16000);
  auto peak = std::max_element(out.begin(), out.end()) - out.begin();
  // The step is 3, so input 300 lands on output 300 / 3 = 100. A peak elsewhere would mean the
  // filter delays the signal.
  EXPECT_EQ(peak, 100);
}

TEST(Resampler, KeepsSpeechBandAndRemovesWhatWouldAlias) {
  auto level = [](const std::vector<float>& s) {
    double sum = 0;
    // Skip the edges, where the filter sees silence.
    for (std::size_t i = 200; i + 200 < s.size(); ++i) sum += double{s[i]} * s[i];
    // The root mean square of a sine times the square root of 2 is its amplitude. The divisor
    // leaves out the 200 samples skipped at each end, so the list must be longer than 400.
    return std::sqrt(sum / static_cast<double>(s.size() - 400)) * std::numbers::sqrt2;
  };
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    EXPECT_NEAR(level(resample_buffer(sine(1000, rate, rate), rate, 16000)), 1.0, 0.01);
    EXPECT_NEAR(level(resample_buffer(sine(6000, rate, rate), rate, 16000)), 1.0, 0.01);
    // The filter cuts at 0.92 x 8000 = 7360 Hz. A 10000 Hz tone left in would fold to 16000 -
    // 10000 = 6000 Hz, inside the band kept above.
    EXPECT_LT(level(resample_buffer(sine(10000, rate, rate), rate, 16000)), 1e-3);
  }
}

TEST(ResampleBuffer, Lengths) {
  struct Case {
    std::size_t n;
    std::uint32_t in_rate;
    std::size_t expected;
  };
  // Expected lengths are rounded to the nearest: 1000 at 96000 Hz is 166.67, giving 167, while one
  // sample at 48000 Hz is 0.33, giving none.
  for (const Case& c : {Case{48000, 48000, 16000}, Case{8000, 8000, 16000}, Case{44100, 44100, 16000},
                        Case{44101, 44100, 16000}, Case{22050, 22050, 16000}, Case{1000, 96000, 167},
                        Case{2, 48000, 1}, Case{1, 48000, 0}, Case{1, 8000, 2}, Case{0, 44100, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " at " << c.in_rate);
    EXPECT_EQ(resample_buffer(noise(c.n, 5), c.in_rate, 16000).size(), c.expected);
  }
}

TEST(ResampleBuffer, IsResampleThenFlush) {
  std::vector<float> input = noise(10000, 9);
  Resampler r = new_resampler(44100, 16000);
  std::vector<float> expected = resample(r, input);
  std::vector<float> tail = flush(r);
  expected.insert(expected.end(), tail.begin(), tail.end());
  // The flushed zeros yield outputs past the end of the input, so the list is cut to
  // round(3628.12) = 3628.
  expected.resize(static_cast<std::size_t>(std::round(10000.0 * 16000 / 44100)));
  EXPECT_EQ(resample_buffer(input, 44100, 16000), expected);
}

TEST(PushFrames, CutsWholeFramesAndKeepsTheRest) {
  std::vector<float> samples(960);
  // Each sample holds its own index, so a frame's first and last values show where it was cut.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  PendingRing pending;
  FrameList frames;
  // 700 samples make two frames of 320 and leave 60.
  push_frames(pending, std::span(samples).first(700), frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(pending.size(), 60u);
  EXPECT_EQ(frames[0].front(), 0.0f);
  EXPECT_EQ(frames[1].front(), 320.0f);
  EXPECT_EQ(pending.front(), 640.0f);

  // 60 + 259 = 319, one short of a frame, so nothing may come out until the last sample arrives.
  push_frames(pending, std::span(samples).subspan(700, 259), frames);
  EXPECT_EQ(frames.size(), 2u);
  push_frames(pending, std::span(samples).subspan(959), frames);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_THAT(pending, IsEmpty());
  for (const auto& frame : frames) EXPECT_EQ(frame.size(), kFrameLength);
  EXPECT_EQ(frames[2].front(), 640.0f);
  EXPECT_EQ(frames[2].back(), 959.0f);
}

TEST(AverageChannels, MeanPerCompleteFrame) {
  EXPECT_THAT(average_channels(std::vector<float>{1, 3, 5}, 2), ElementsAre(2.0f));
  EXPECT_THAT(average_channels(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 3), ElementsAre(2.0f, 5.0f));
  EXPECT_THAT(average_channels(std::vector<float>{0.5f, -0.25f}, 1), ElementsAre(0.5f, -0.25f));
  // Fewer samples than channels make no complete frame, so the result is empty.
  EXPECT_THAT(average_channels(std::vector<float>{1}, 2), IsEmpty());
  // The sum starts from negative zero, so silence keeps its sign.
  std::vector<float> silent = average_channels(std::vector<float>{-0.0f, -0.0f}, 2);
  ASSERT_EQ(silent.size(), 1u);
  // Negative and positive zero compare equal, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(silent[0]));
}

}  // namespace
}  // namespace core::audio
