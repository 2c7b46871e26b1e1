// Resampling 48 kHz stereo to 16 kHz mono, reported as times faster than real
// time on one core (the "x_realtime" counter: seconds of audio per second),
// and reading 60 s WAV files at common and odd rates (an odd rate has too many
// phases for a weight table; its read should stay within 3x of the common one).
//   build/bench/resample-bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/resample.h"
#include "core/wav.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

constexpr double kSeconds = 60.0;

std::vector<std::int16_t> interleaved_input(std::uint32_t rate) {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  std::vector<std::int16_t> out(static_cast<std::size_t>(kSeconds * rate) * 2);
  for (auto& s : out) s = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0f, 32767.0f));
  return out;
}

void report(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The microphone path: 10 ms blocks of I16 stereo converted and averaged (the
// data callback's work), then resampled and cut into 20 ms frames (the
// microphone thread's).
void BM_MicrophonePath(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::int16_t> input = interleaved_input(rate);
  const std::size_t block = rate / 100 * 2;
  for (auto _ : state) {
    core::audio::Resampler resampler = core::audio::new_resampler(rate, core::audio::kOutputRate);
    core::audio::PendingRing pending;
    core::audio::FrameList frames;
    std::size_t delivered = 0;
    std::vector<float> converted(block);
    for (std::size_t at = 0; at + block <= input.size(); at += block) {
      for (std::size_t i = 0; i < block; ++i) converted[i] = static_cast<float>(input[at + i]) / 32768.0f;
      std::vector<float> mono = core::audio::average_channels(converted, 2);
      core::audio::push_frames(pending, core::audio::resample(resampler, mono), frames);
      delivered += frames.size();
      frames.clear();
    }
    benchmark::DoNotOptimize(delivered);
  }
  report(state);
}
BENCHMARK(BM_MicrophonePath)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// The WAV path: the whole file averaged to mono and resampled in one call.
void BM_WholeBuffer(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::int16_t> raw = interleaved_input(rate);
  std::vector<float> input(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) input[i] = static_cast<float>(raw[i]) / 32768.0f;
  for (auto _ : state) {
    std::vector<float> mono = core::audio::average_channels(input, 2);
    std::vector<float> out = core::audio::resample_buffer(mono, rate, core::audio::kOutputRate);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}
BENCHMARK(BM_WholeBuffer)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// read_wav_file of a 60 s mono 16-bit file at the given rate.
void BM_ReadWavFile(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::int16_t> raw = interleaved_input(rate);
  std::vector<float> mono(raw.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(raw[2 * i]) / 32768.0f;
  testing_support::TempDir dir;
  const auto path = dir / "long.wav";
  testing_support::write_wav(path, mono, static_cast<int>(rate));
  for (auto _ : state) {
    auto samples = core::audio::read_wav_file(path);
    if (!samples.ok()) state.SkipWithError("the file does not read");
    benchmark::DoNotOptimize(samples);
  }
  report(state);
}
BENCHMARK(BM_ReadWavFile)->Arg(44100)->Arg(44101)->Arg(768000)->Arg(767999)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
