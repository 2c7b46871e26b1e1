/*
 * Raises quiet audio frame by frame and bends loud samples so that they stay below full scale. For
 * each whole frame, apply_auto_gain measures the level, and steer updates the floor and speech
 * estimates and derives a gain from them; the frame is then scaled and limited. The gain thus
 * depends on the very frame it is applied to, with no added delay. AgcState carries the estimates
 * and the gain from frame to frame, so audio must arrive in order.
 */
#include "core/agc.h"

#include <algorithm>
#include <cmath>

namespace core::agc {

namespace {

// Seconds per frame, 160 / 16000 = 0.01; it turns a rate in dB/s into a step per frame.
constexpr float kDt = static_cast<float>(kFrameSamples) / static_cast<float>(kSampleRate);

float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

float soft_limit(float y, float limit, float knee) {
  const float magnitude = std::fabs(y);
  if (magnitude <= limit) return y;
  // tanh has slope 1 at zero, so the curve leaves the limit without a kink and flattens towards
  // limit + knee.
  return std::copysign(limit + knee * std::tanh((magnitude - limit) / knee), y);
}

float frame_level_db(const float* frame) {
  double sum = 0.0;
  for (int i = 0; i < kFrameSamples; ++i) sum += static_cast<double>(frame[i]) * frame[i];
  double mean = sum / kFrameSamples;
  // A NaN or infinite sample would poison the trackers for the rest of the
  // session; such a frame is measured as silence.
  if (!std::isfinite(mean)) mean = 0.0;
  // The lower bound keeps log10 away from zero and makes silence -120 dB.
  return static_cast<float>(10.0 * std::log10(std::max(mean, 1e-12)));
}

// Updates the trackers with one frame's level and returns the new gain.
float steer(AgcState& state, float level) {
  const AgcParams& p = state.params;
  const float lf = std::max(level, -90.0f);
  float floor;
  if (!state.floor_db) {
    floor = lf;
  } else if (*state.floor_db > lf) {
    floor = *state.floor_db + (lf - *state.floor_db) * 0.5f;
  } else {
    floor = std::min(*state.floor_db + p.floor_rise_db_per_s * kDt, lf);
  }
  state.floor_db = floor;

  const float ls = std::max(level, -100.0f);
  // The floor already includes this frame, so a first frame equals its own floor and, with a
  // positive margin, is not speech.
  if (ls > -80.0f && ls > floor + p.speech_margin_db) {
    if (!state.speech_db) {
      state.speech_db = ls;
    } else if (ls > *state.speech_db) {
      state.speech_db = *state.speech_db + (ls - *state.speech_db) * 0.5f;
    } else {
      state.speech_db = *state.speech_db - std::min(*state.speech_db - ls, 2.0f * kDt);
    }
  }

  const float max_gain = std::max(p.max_gain_db, 0.0f);
  float wanted = state.speech_db ? p.target_db - *state.speech_db : p.max_gain_db;
  wanted = std::min(std::max(wanted, 0.0f), max_gain);
  // Applied last so that it overrides the speech target; a floor above the ceiling gives 0 dB, not
  // a cut.
  wanted = std::min(wanted, std::max(p.noise_ceiling_db - floor, 0.0f));

  const float g = state.gain_db;
  // Falls are taken at once; only rises are limited in rate.
  if (g >= wanted) return wanted;
  const float rate = state.speech_db ? p.rise_db_per_s : p.initial_rise_db_per_s;
  return std::min(g + rate * kDt, wanted);
}

}  // namespace

std::vector<float> apply_auto_gain(AgcState& state, const std::vector<float>& samples) {
  const std::size_t count = samples.size();
  std::vector<float> out(count);
  const float limit = state.params.limit;
  const float knee = 0.99f - limit;
  const std::size_t frames = count / kFrameSamples;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = samples.data() + f * kFrameSamples;
    float* dst = out.data() + f * kFrameSamples;
    const float old_gain = state.gain_db;
    const float new_gain = steer(state, frame_level_db(in));
    state.gain_db = new_gain;
    const float a = db_to_linear(old_gain);
    const float b = db_to_linear(new_gain);
    // A falling gain gives s = b and d = 0, flat over the frame, so a loud onset is not scaled by
    // the old, higher gain. A rising gain ramps from a to b.
    const float s = std::min(a, b);
    const float d = b - s;
    for (int i = 0; i < kFrameSamples; ++i) {
      const float factor = s + d * static_cast<float>(i + 1) / static_cast<float>(kFrameSamples);
      dst[i] = soft_limit(in[i] * factor, limit, knee);
    }
  }
  const float gain = db_to_linear(state.gain_db);
  // The tail is scaled but neither measured nor kept back; the next call starts a new frame at its
  // own first sample.
  for (std::size_t i = frames * kFrameSamples; i < count; ++i) out[i] = soft_limit(samples[i] * gain, limit, knee);
  return out;
}

}  // namespace core::agc
