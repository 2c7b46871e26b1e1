// The automatic gain over 60 s of 16 kHz audio, fed as the microphone feeds
// it (20 ms chunks). Reports "x_realtime": seconds of audio per second of
// processing on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/agc.h"

namespace {

constexpr std::size_t kSeconds = 60;
constexpr std::size_t kChunk = 320;

// Quiet room noise with bursts of louder "speech", some loud enough to reach
// the limiter once gained.
std::vector<float> make_audio() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  std::vector<float> audio(kSeconds * core::agc::kSampleRate);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / core::agc::kSampleRate;
    const bool speaking = std::fmod(t, 3.0) < 2.0;
    const float voice = speaking ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * t) * std::sin(M_PI * t)) : 0.0f;
    audio[i] = voice + noise(rng);
  }
  return audio;
}

void BM_AutoGain60s(benchmark::State& bench) {
  const std::vector<float> audio = make_audio();
  std::vector<std::vector<float>> chunks;
  for (std::size_t at = 0; at < audio.size(); at += kChunk) {
    chunks.emplace_back(audio.begin() + at, audio.begin() + std::min(at + kChunk, audio.size()));
  }
  for (auto _ : bench) {
    core::agc::AgcState state;
    for (const std::vector<float>& chunk : chunks) {
      std::vector<float> out = core::agc::apply_auto_gain(state, chunk);
      benchmark::DoNotOptimize(out.data());
    }
  }
  bench.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * bench.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AutoGain60s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
