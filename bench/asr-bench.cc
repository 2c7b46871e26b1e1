// Decoding with the generated test model, and the voice detector with the
// real Silero v5 model: the fixed costs of one decode (stream, features, JSON
// result, words) and of voice detection per second of audio. The real speech
// models are hundreds of MB and not available here.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/asr.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

// Words spread over about `seconds` of audio.
std::vector<float> words_audio(int seconds) {
  std::vector<testing_support::ToneBurst> bursts;
  const char* words[] = {"hello", "world", "so,", "cloud", "code", "test."};
  for (int i = 0; i < seconds * 2; ++i) bursts.push_back({words[i % 6], 3, 3});
  return testing_support::tone_words(bursts).samples;
}

void BM_Decode(benchmark::State& bench) {
  auto model = core::asr::load_model(testing_support::test_models_dir(), "parakeet-tdt-0.6b-v2-int8",
                                     core::asr::recognizer_threads());
  if (!model) {
    bench.SkipWithError(model.error().message().c_str());
    return;
  }
  const auto audio = words_audio(static_cast<int>(bench.range(0)));
  std::size_t words = 0;
  for (auto _ : bench) {
    auto result = core::asr::decode(*model->recognizer, audio);
    words = result.words.size();
    benchmark::DoNotOptimize(result);
  }
  bench.counters["words"] = static_cast<double>(words);
  bench.counters["x_realtime"] = benchmark::Counter(static_cast<double>(audio.size()) / 16000,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_SileroVad(benchmark::State& bench) {
  const auto path = testing_support::silero_dir() / "silero_vad_v5.onnx";
  const auto audio = words_audio(10);
  for (auto _ : bench) {
    auto vad = core::asr::create_vad(path, {});
    if (!vad) {
      bench.SkipWithError(vad.error().message().c_str());
      return;
    }
    for (std::size_t at = 0; at < audio.size(); at += 320) {
      vad->accept(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
      benchmark::DoNotOptimize(vad->detected());
    }
  }
  bench.counters["x_realtime"] = benchmark::Counter(static_cast<double>(audio.size()) / 16000,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SileroVad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
