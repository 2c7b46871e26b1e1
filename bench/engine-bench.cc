// The engine's latency as a dictation sees it, with the generated test models
// and a WAV file played in real time in place of the microphone: speech
// ("hello world one two") begins 1.0 s into the file.
//
// Counters (seconds, mean over the iterations):
//   start_to_first_update: from SpeechEngine::start to the first Update event;
//   first_update_after_speech: the same, less the 1.0 s of silence before the speech;
//   stop_to_final: from SpeechEngine::stop, 0.8 s after the speech has ended,
//     to the Final event (the engine's finishing wait is 300 ms of that);
//   stop_to_final_speaking: the same with a stop while a word is still spoken
//     (the wait runs to the end of the speech, at most 1.5 s);
//   last_decode, last_window: how long the session's last decode took and how
//     much audio it decoded, so that stop to Final can be held against the
//     prescribed waits and one decode.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/engine/engine.h"
#include "core/log.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-models.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using controller::EngineEvent;

constexpr double kSpeechStart = 1.0;

struct Figures {
  double first_update = 0;
  double stop_to_final = 0;
  double last_decode = 0;
  double last_window = 0;
};

void silence_log() {
  core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                          [](core::log::Level, std::string_view, std::string_view) {}});
}

fs::path write_audio(const fs::path& dir, bool long_last_word) {
  // A one-frame lead puts the first burst 0.1 s after the silence.
  std::vector<float> samples = testing_support::silence(kSpeechStart - 0.1);
  std::vector<testing_support::ToneBurst> bursts = {{"hello"}, {"world"}, {"one"}, {"two", long_last_word ? 7 : 4}};
  testing_support::append(samples, testing_support::tone_words(bursts, 1, 1).samples);
  testing_support::append(samples, testing_support::silence(6.0));
  const fs::path path = dir / (long_last_word ? "long.wav" : "short.wav");
  testing_support::write_wav(path, samples);
  return path;
}

// One dictation, stopped `stop_at` seconds after the start.
std::optional<Figures> dictate(const fs::path& models, const fs::path& wav, double stop_at) {
  testing_support::ScopedEnv env("QUORVANE_TEST_AUDIO", wav.c_str());
  engine::Engine e = engine::create(models);
  engine::ensure_model_loaded(e, "parakeet-tdt-0.6b-v2-int8");
  if (!engine::current_model(e).ok()) return std::nullopt;

  const auto started = Clock::now();
  auto receiver = engine::start(e, controller::SessionRequest{"parakeet-tdt-0.6b-v2-int8", "", "", std::nullopt, true});
  if (!receiver.ok()) return std::nullopt;
  Figures figures;
  std::optional<Clock::time_point> stopped;
  const auto stop_time = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stop_at));
  bool have_update = false;
  while (true) {
    const auto wait = stopped ? std::chrono::milliseconds(100)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(stop_time - Clock::now());
    core::RecvStatus status = core::RecvStatus::Value;
    auto event = receiver->recv_timeout(std::max(wait, std::chrono::milliseconds(1)), &status);
    if (status == core::RecvStatus::Closed) break;
    if (!stopped && Clock::now() >= stop_time) {
      stopped = Clock::now();
      engine::stop(e);
    }
    if (!event) continue;
    if (const auto* update = std::get_if<EngineEvent::Update>(&event->value)) {
      if (!have_update && (!update->committed.empty() || !update->tentative.empty())) {
        have_update = true;
        figures.first_update = std::chrono::duration<double>(Clock::now() - started).count();
      }
    } else if (std::holds_alternative<EngineEvent::Final>(event->value) && stopped) {
      figures.stop_to_final = std::chrono::duration<double>(Clock::now() - *stopped).count();
    }
  }
  // The finishing thread ends just after the Final.
  while (e.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!have_update) return std::nullopt;
  if (auto stats = engine::last_session_stats(e)) {
    figures.last_decode = stats->last_decode_secs;
    figures.last_window = stats->last_window_secs;
  }
  return figures;
}

void BM_DictationLatency(benchmark::State& state) {
  silence_log();
  testing_support::TempDir dir;
  const bool speaking = state.range(0) == 1;
  const fs::path wav = write_audio(dir.path(), speaking);
  // Four words of 4 frames with 3-frame gaps: the speech lasts 2.0 s (2.24 s
  // with a 7-frame last word). The stop comes 0.8 s after its end, or during
  // the last word.
  const double stop_at = speaking ? kSpeechStart + 1.9 : kSpeechStart + 2.0 + 0.8;
  double first_update = 0, stop_to_final = 0, last_decode = 0, last_window = 0;
  int runs = 0;
  for (auto _ : state) {
    auto figures = dictate(testing_support::test_models_dir(), wav, stop_at);
    if (!figures) {
      state.SkipWithError("the dictation gave no text");
      return;
    }
    state.SetIterationTime(figures->first_update + figures->stop_to_final);
    first_update += figures->first_update;
    stop_to_final += figures->stop_to_final;
    last_decode += figures->last_decode;
    last_window += figures->last_window;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["start_to_first_update"] = first_update / runs;
  state.counters["first_update_after_speech"] = first_update / runs - kSpeechStart;
  state.counters[speaking ? "stop_to_final_speaking" : "stop_to_final"] = stop_to_final / runs;
  state.counters["last_decode"] = last_decode / runs;
  state.counters["last_window"] = last_window / runs;
}
BENCHMARK(BM_DictationLatency)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
