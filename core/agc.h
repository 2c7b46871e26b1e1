#pragma once
// Automatic gain control: lifts quiet speech towards a steady level without
// lifting the noise floor above a ceiling, then soft-limits every sample.
// 16 kHz mono, measured and steered in 10 ms frames of 160 samples.
#include <optional>
#include <vector>

namespace core::agc {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFrameSamples = 160;

struct AgcParams {
  float target_db = -18.0f;             // speech level the gain aims at (dBFS)
  float max_gain_db = 30.0f;            // largest gain; it never attenuates
  float noise_ceiling_db = -50.0f;      // the noise floor is never lifted above this
  float speech_margin_db = 12.0f;       // speech: more than this above the floor
  float rise_db_per_s = 3.0f;           // gain rise once speech has been heard
  float initial_rise_db_per_s = 30.0f;  // gain rise before any speech
  float floor_rise_db_per_s = 1.0f;     // noise-floor estimate rise
  float limit = 0.8f;                   // the soft limiter bends above this amplitude
};

struct AgcState {
  std::optional<float> floor_db;   // empty until the first whole frame
  std::optional<float> speech_db;  // empty until the first speech frame
  AgcParams params;
  float gain_db = 0.0f;  // in force at the end of the last whole frame

  AgcState() = default;
  explicit AgcState(const AgcParams& params) : params(params) {}
};

// The samples with the gain applied, same length; the state carries over
// to the next call. Only whole frames change the state.
std::vector<float> apply_auto_gain(AgcState& state, const std::vector<float>& samples);

}  // namespace core::agc
