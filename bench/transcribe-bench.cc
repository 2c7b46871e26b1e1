// Whole-buffer transcription of speech that goes on for 1 to 20 minutes (the
// generated model's words with 240 ms gaps, never the 300 ms of silence that
// ends a segment), beside the same words with a 1 s pause after every tenth
// (the floor: short segments). Per length: seconds, times real time, pieces
// decoded, and the heap's traffic and peak (the speech library's included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "core/transcribe.h"
#include "tests/support/allocation-count.h"
#include "tests/support/long-dictation.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"
#include "tests/support/test-support.h"

namespace {

const core::asr::LoadedModel* model() {
  static const auto loaded =
      core::asr::load_model(testing_support::test_models_dir(), "parakeet-tdt-0.6b-v2-int8", core::asr::recognizer_threads());
  return loaded ? &loaded.value() : nullptr;
}

// The words of read_aloud, with 13 frames (1.04 s) after every tenth.
std::vector<float> paused(std::size_t minutes) {
  const std::string_view cycle[] = {"hello", "world", "one", "two", "three", "cloud", "code"};
  const std::size_t words = minutes * 60 * 1000 / 560 + 1;
  std::vector<testing_support::ToneBurst> script;
  for (std::size_t i = 0; i < words; ++i) script.push_back({cycle[i % std::size(cycle)], 4, i % 10 == 9 ? 13 : 3});
  return testing_support::tone_words(script, 4, 4).samples;
}

void transcribe(benchmark::State& state, const std::vector<float>& audio) {
  if (!model()) {
    state.SkipWithError("the test models do not load");
    return;
  }
  std::size_t pieces = 0;
  double secs = 0;
  std::uint64_t allocated = 0, peak = 0;
  for (auto _ : state) {
    pieces = 0;
    testing_support::AllocationWatch watch;
    const auto started = std::chrono::steady_clock::now();
    auto text = core::asr::transcribe_samples(*model(), audio, {}, [&](std::span<const float> piece) {
      ++pieces;
      return core::asr::decode(*model()->recognizer, piece);
    });
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    allocated = watch.allocated();
    peak = watch.peak();
    if (!text.ok()) state.SkipWithError(text.error().message().c_str());
    benchmark::DoNotOptimize(text);
  }
  const double audio_secs = static_cast<double>(audio.size()) / 16000;
  state.counters["audio_min"] = audio_secs / 60;
  state.counters["secs"] = secs;
  state.counters["x_realtime"] = audio_secs / secs;
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["allocated_MiB"] = static_cast<double>(allocated) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

// Continuous and paused at each length in turn, so the machine's load falls
// on both alike.
void BM_Speech(benchmark::State& state) {
  const auto minutes = static_cast<std::size_t>(state.range(0));
  const bool pauses = state.range(1) != 0;
  const auto audio = pauses ? paused(minutes) : testing_support::read_aloud(minutes).samples;
  transcribe(state, audio);
  state.SetLabel(pauses ? "with pauses (floor)" : "continuous");
}
BENCHMARK(BM_Speech)
    ->ArgsProduct({{1, 5, 10, 20}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
