#include "core/resample.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <numeric>

namespace core::audio {

namespace {

// Above this many table entries the weights are computed per output sample
// instead (only odd rate pairs with thousands of phases get there).
constexpr std::size_t kMaxTableEntries = std::size_t{1} << 20;

// Blackman-windowed sinc tap at distance u from the output position.
double tap_weight(double u, double cutoff, std::uint32_t half_width) {
  const double hw = half_width;
  if (std::abs(u) >= hw) return 0.0;
  constexpr double pi = std::numbers::pi;
  double sinc = cutoff;
  if (std::abs(u) >= 1e-9) {
    double a = pi * cutoff * u;
    sinc = std::sin(a) / a * cutoff;
  }
  double x = (u / hw + 1.0) * 0.5;
  double window = 0.42 - 0.5 * std::cos(2.0 * pi * x) + 0.08 * std::cos(4.0 * pi * x);
  return window * sinc;
}

// The 2 x half_width weights for taps c - half_width + 1 .. c + half_width
// when the output position is c + frac.
void fill_weights(const Resampler& r, double frac, std::vector<double>& weights) {
  const std::uint32_t taps = 2 * r.half_width;
  weights.resize(taps);
  for (std::uint32_t t = 0; t < taps; ++t) {
    double offset = static_cast<double>(t) - r.half_width + 1.0;
    weights[t] = tap_weight(offset - frac, r.cutoff, r.half_width);
  }
}

double dot(const float* x, const double* weights, std::uint32_t taps) {
  double sum = 0.0;
  for (std::uint32_t t = 0; t < taps; ++t) sum += static_cast<double>(x[t]) * weights[t];
  return sum;
}

// One output sample from the taps at x, for rates without a table: the
// weight at u = n - frac is split by angle addition into the tap's terms and
// the phase's, and summed as it is made (the same sum as dot() of the weights).
double direct_sample(const Resampler& r, double frac, const float* x, std::vector<double>& scratch) {
  const std::uint32_t taps = 2 * r.half_width;
  // The centre tap (u near 0) and the edge (|u| = half_width) take the
  // definition's own cases.
  if (frac < 1e-9 || frac > 1.0 - 1e-9) {
    fill_weights(r, frac, scratch);
    return dot(x, scratch.data(), taps);
  }
  constexpr double pi = std::numbers::pi;
  const Resampler::DirectTaps& d = r.direct;
  const double a = pi * r.cutoff * frac;
  const double b = pi * frac / r.half_width;
  const double sin_a = std::sin(a), cos_a = std::cos(a);
  const double sin_b = std::sin(b), cos_b = std::cos(b);
  const double sin_2b = 2.0 * sin_b * cos_b, cos_2b = cos_b * cos_b - sin_b * sin_b;
  const double* offset = d.offset.data();
  const double* sinc_sin = d.sinc_sin.data();
  const double* sinc_cos = d.sinc_cos.data();
  const double* win1_cos = d.win1_cos.data();
  const double* win1_sin = d.win1_sin.data();
  const double* win2_cos = d.win2_cos.data();
  const double* win2_sin = d.win2_sin.data();
  double sum = 0.0;
  for (std::uint32_t t = 0; t < taps; ++t) {
    const double sine = sinc_sin[t] * cos_a - sinc_cos[t] * sin_a;  // sin(pi cutoff u)
    const double window =
        0.42 + win1_cos[t] * cos_b + win1_sin[t] * sin_b + win2_cos[t] * cos_2b + win2_sin[t] * sin_2b;
    sum += static_cast<double>(x[t]) * (window * sine / (pi * (offset[t] - frac)));
  }
  return sum;
}

Resampler::DirectTaps direct_taps(double cutoff, std::uint32_t half_width) {
  constexpr double pi = std::numbers::pi;
  Resampler::DirectTaps d;
  for (std::uint32_t t = 0; t < 2 * half_width; ++t) {
    const double n = static_cast<double>(t) - half_width + 1.0;
    d.offset.push_back(n);
    d.sinc_sin.push_back(std::sin(pi * cutoff * n));
    d.sinc_cos.push_back(std::cos(pi * cutoff * n));
    d.win1_cos.push_back(0.5 * std::cos(pi * n / half_width));
    d.win1_sin.push_back(0.5 * std::sin(pi * n / half_width));
    d.win2_cos.push_back(0.08 * std::cos(2.0 * pi * n / half_width));
    d.win2_sin.push_back(0.08 * std::sin(2.0 * pi * n / half_width));
  }
  return d;
}

}  // namespace

Resampler new_resampler(std::uint32_t in_rate, std::uint32_t out_rate) {
  assert(in_rate > 0 && out_rate > 0);
  Resampler r;
  r.in_rate = in_rate;
  r.out_rate = out_rate;
  r.cutoff = std::min(static_cast<double>(out_rate) / in_rate, 1.0) * 0.92;
  r.half_width = static_cast<std::uint32_t>(std::ceil(12.0 / r.cutoff));
  r.step = static_cast<double>(in_rate) / out_rate;
  r.history.assign(r.half_width, 0.0f);
  r.position_whole = r.half_width;
  r.position_rem = 0;
  std::uint64_t g = std::gcd(in_rate, out_rate);
  r.phase_denominator = out_rate / g;
  if (r.phase_denominator * 2 * r.half_width <= kMaxTableEntries) {
    r.phase_weights.resize(r.phase_denominator);
  } else {
    r.direct = direct_taps(r.cutoff, r.half_width);
  }
  return r;
}

std::vector<float> resample(Resampler& r, std::span<const float> input) {
  if (r.in_rate == r.out_rate) return {input.begin(), input.end()};

  r.history.insert(r.history.end(), input.begin(), input.end());
  const std::uint64_t n = r.history.size();
  const std::uint32_t hw = r.half_width;
  const std::uint32_t taps = 2 * hw;
  const std::uint64_t phase_unit = r.out_rate / r.phase_denominator;

  std::vector<float> out;
  if (r.position_whole + hw < n) {
    out.reserve(static_cast<std::size_t>(
        static_cast<double>(n - r.position_whole - hw) / r.step + 1.0));
  }
  std::vector<double> scratch;
  // An output exists once more than half_width input samples lie beyond its
  // position; every tap index then falls inside the history.
  while (r.position_whole + hw < n) {
    const float* x = r.history.data() + (r.position_whole + 1 - hw);
    const double frac = static_cast<double>(r.position_rem) / r.out_rate;
    double sum;
    if (!r.phase_weights.empty()) {
      std::vector<double>& table = r.phase_weights[r.position_rem / phase_unit];
      if (table.empty()) fill_weights(r, frac, table);
      sum = dot(x, table.data(), taps);
    } else {
      sum = direct_sample(r, frac, x, scratch);
    }
    out.push_back(static_cast<float>(sum));

    r.position_rem += r.in_rate;
    r.position_whole += r.position_rem / r.out_rate;
    r.position_rem %= r.out_rate;
  }

  // Keep half_width samples of look-back before the next output position.
  if (r.position_whole > hw) {
    std::uint64_t drop = std::min<std::uint64_t>(r.position_whole - hw, n);
    r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(drop));
    r.position_whole -= drop;
  }
  return out;
}

std::vector<float> flush(Resampler& r) {
  if (r.in_rate == r.out_rate) return {};
  std::vector<float> zeros(2 * static_cast<std::size_t>(r.half_width), 0.0f);
  return resample(r, zeros);
}

std::vector<float> resample_buffer(std::span<const float> samples, std::uint32_t in_rate,
                                   std::uint32_t out_rate) {
  if (in_rate == out_rate) return {samples.begin(), samples.end()};
  Resampler r = new_resampler(in_rate, out_rate);
  // In chunks, so the history never holds a second copy of a long input;
  // chunking does not change the output.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) / r.step) + 2 * r.half_width + 1);
  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    std::vector<float> part = resample(r, samples.subspan(at, std::min(kChunk, samples.size() - at)));
    out.insert(out.end(), part.begin(), part.end());
  }
  std::vector<float> tail = flush(r);
  out.insert(out.end(), tail.begin(), tail.end());
  double limit = std::round(static_cast<double>(samples.size()) * out_rate / in_rate);
  if (static_cast<double>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

void push_frames(PendingRing& pending, std::span<const float> samples, FrameList& frames) {
  pending.insert(pending.end(), samples.begin(), samples.end());
  std::size_t whole = pending.size() / kFrameLength;
  for (std::size_t i = 0; i < whole; ++i) {
    auto begin = pending.begin() + static_cast<std::ptrdiff_t>(i * kFrameLength);
    frames.emplace_back(begin, begin + kFrameLength);
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * kFrameLength));
}

std::vector<float> average_channels(std::span<const float> interleaved, std::size_t channels) {
  assert(channels >= 1);
  if (channels == 0) return {};
  std::size_t frames = interleaved.size() / channels;
  std::vector<float> out(frames);
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    const float* frame = interleaved.data() + f * channels;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / divisor;
  }
  return out;
}

}  // namespace core::audio
