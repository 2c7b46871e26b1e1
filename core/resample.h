#pragma once
// Sample-level tools that bring audio to 16 kHz mono: a streaming
// windowed-sinc resampler, 20 ms framing and channel averaging.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::audio {

inline constexpr std::uint32_t kOutputRate = 16000;
// 20 ms at 16 kHz.
inline constexpr std::size_t kFrameLength = 320;

// One conversion from in_rate to out_rate, fed chunk by chunk.
//
// The output position is kept as an exact fraction (whole input samples plus
// a remainder in units of 1/out_rate), so cutting the input into chunks never
// changes the output and the tap weights repeat per phase, which lets them be
// computed once per phase instead of once per output sample.
struct Resampler {
  // Input samples not yet consumed, with half_width samples of look-back.
  std::vector<float> history;
  double step = 1.0;     // in_rate / out_rate
  double cutoff = 0.92;  // fraction of the input Nyquist frequency
  std::uint32_t half_width = 0;
  // Position of the next output sample in `history`:
  // position_whole + position_rem / out_rate.
  std::uint64_t position_whole = 0;
  std::uint64_t position_rem = 0;
  std::uint32_t in_rate = 0;
  std::uint32_t out_rate = 0;

  // Position of the next output sample, in samples of `history`.
  double position() const {
    return static_cast<double>(position_whole) + static_cast<double>(position_rem) / out_rate;
  }

  // Tap weights per phase, filled on first use; empty when the rates have
  // too many phases to keep a table (the weights are then computed per
  // output sample from `direct`).
  std::vector<std::vector<double>> phase_weights;
  std::uint64_t phase_denominator = 1;  // out_rate / gcd(in_rate, out_rate)

  // The parts of each tap's weight that do not depend on the phase, for
  // rates without a table: with them, an output sample costs four sin/cos
  // and a few products per tap instead of three sin/cos per tap.
  struct DirectTaps {
    std::vector<double> offset;              // n: tap index relative to the output position
    std::vector<double> sinc_sin, sinc_cos;  // sin, cos of pi x cutoff x n
    std::vector<double> win1_cos, win1_sin;  // 0.5 x cos, sin of pi x n / half_width
    std::vector<double> win2_cos, win2_sin;  // 0.08 x cos, sin of 2 pi x n / half_width
  } direct;
};

// Both rates greater than 0.
Resampler new_resampler(std::uint32_t in_rate, std::uint32_t out_rate);

// The output samples that the input now allows (possibly none).
std::vector<float> resample(Resampler& resampler, std::span<const float> input);

// The output still held back: resample() of 2 x half_width zeros; nothing for
// equal rates.
std::vector<float> flush(Resampler& resampler);

// The whole list converted, cut to round(n x out_rate / in_rate) at most.
std::vector<float> resample_buffer(std::span<const float> samples, std::uint32_t in_rate,
                                   std::uint32_t out_rate);

// Samples at 16 kHz that have not yet made a full frame; fewer than 320
// between calls of push_frames.
using PendingRing = std::vector<float>;
using FrameList = std::vector<std::vector<float>>;

// Appends `samples` to `pending`, then moves every complete run of 320
// samples from its front to the end of `frames`.
void push_frames(PendingRing& pending, std::span<const float> samples, FrameList& frames);

// One sample per complete frame of `channels` interleaved samples: the frame's
// mean. A trailing incomplete frame is dropped.
std::vector<float> average_channels(std::span<const float> interleaved, std::size_t channels);

}  // namespace core::audio
