// The recognition session over a 60 s synthetic dictation (tone-burst words of
// the generated test model, sentences ending in "test.", pauses that end
// utterances).
//
// Full speed: the session's own CPU time per second of audio, decodes excluded
// (pump, gain, levels, detector, window and agreement work, on one core), and
// the decode amplification: decoded audio seconds / audio seconds.
// Real time: the lag figures, as a dictation sees them.
// Long: ten minutes of speech without an utterance's end, minute by minute.
// Build in Release for figures worth reporting.
//
// Counters: own_cpu_pct_rt (own CPU as % of real time), own_cpu_ms_per_s,
// amplification, windows, first_text_after_onset_s, max_lag_s, mean_lag_s,
// max_word_latency_s, mean_word_latency_s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/asr.h"
#include "core/audio.h"
#include "core/session-state.h"
#include "core/session.h"
#include "tests/support/long-dictation.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

using namespace core;

using testing_support::thread_cpu_secs;

const asr::LoadedModel& model() {
  static const asr::LoadedModel loaded = [] {
    // One inference thread, so a decode's CPU time is the calling thread's.
    auto result = asr::load_model(testing_support::test_models_dir(), "parakeet-tdt-0.6b-v2-int8", 1);
    if (!result) {
      fprintf(stderr, "session-bench: the test models do not load: %s\n", result.error().message().c_str());
      std::exit(1);
    }
    return std::move(result).value();
  }();
  return loaded;
}

// 60 s: sentences of 6 to 13 words, each ending in "test.", with a 0.9 s pause
// after every other sentence (the utterance ends) and 0.24 s gaps otherwise.
const std::vector<float>& dictation() {
  static const std::vector<float> audio = [] {
    const std::string_view words[] = {"hello", "world", "one", "two", "three", "so,", "Then", "code"};
    std::vector<testing_support::ToneBurst> bursts;
    std::size_t next = 0;
    double secs = 0;
    for (int sentence = 0; secs < 58.0; ++sentence) {
      const int length = 6 + (sentence * 5) % 8;
      for (int i = 0; i < length; ++i) {
        bursts.push_back({words[next++ % std::size(words)], 4, 3});
        secs += 0.56;
      }
      const bool pause = sentence % 2 == 1;
      bursts.push_back({"test.", 4, pause ? 12 : 3});
      secs += pause ? 1.28 : 0.56;
    }
    auto tones = testing_support::tone_words(bursts, 12, 12);
    tones.samples.resize(60 * 16000, 0.0f);
    return tones.samples;
  }();
  return audio;
}

// 60 s of espeak-ng sentences with 0.9 s pauses, for the real Silero detector
// (which hears no speech in tones).
const std::vector<float>& spoken_dictation() {
  static const std::vector<float> audio = [] {
    const char* sentences[] = {
        "Please send the quarterly report to the whole team before Friday.",
        "The meeting moved to three o'clock, so we have a little more time.",
        "I think the new design looks great, but the colours need some work.",
        "Remind me to call the dentist tomorrow morning.",
    };
    std::vector<float> out = testing_support::silence(1.0);
    for (std::size_t i = 0; out.size() < 60 * 16000; ++i) {
      testing_support::append(out, testing_support::espeak_speech(sentences[i % std::size(sentences)]));
      testing_support::append(out, testing_support::silence(0.9));
    }
    out.resize(60 * 16000);
    return out;
  }();
  return audio;
}

audio::AudioHandle source(float speed, const std::vector<float>& audio = dictation()) {
  auto samples = std::make_shared<const std::vector<float>>(audio);
  auto handle = audio::start_source(audio::AudioSource::Samples{samples, speed});
  if (!handle) std::exit(1);
  return std::move(handle).value();
}

struct Figures {
  double own_cpu = 0;
  double decode_cpu = 0;
  session::SessionStats stats;
};

// Runs the session's thread body on this thread, so its CPU time is ours.
Figures run_full_speed(const std::filesystem::path& vad_path, const std::vector<float>& samples) {
  asr::LoadedModel with = model();
  with.vad_model_path = vad_path;
  session::SessionConfig config;
  auto vad = asr::create_vad(with.vad_model_path, config.vad);
  if (!vad) std::exit(1);
  audio::AudioHandle audio = source(0.0f, samples);
  session::SessionShared shared;
  shared.audio_stop = audio.stop;
  auto [sender, events] = make_channel<session::SessionEvent>();

  Figures figures;
  const auto started = std::chrono::steady_clock::now();
  session::SessionState state(
      with, std::move(config), std::move(sender), session::make_detector(std::move(*vad)), shared,
      [&figures](const asr::LoadedModel& m, std::span<const float> samples) {
        const double begin = thread_cpu_secs();
        auto result = asr::decode(*m.recognizer, samples);
        figures.decode_cpu += thread_cpu_secs() - begin;
        return result;
      },
      [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); });
  const double begin = thread_cpu_secs();
  std::string text = session::run_session(std::move(state), std::move(audio));
  figures.own_cpu = thread_cpu_secs() - begin - figures.decode_cpu;
  benchmark::DoNotOptimize(text.data());
  std::lock_guard lock(shared.stats->mutex);
  figures.stats = shared.stats->stats;
  return figures;
}

void report_full_speed(benchmark::State& bench, const std::filesystem::path& vad_path,
                       const std::vector<float>& samples) {
  Figures sum;
  for (auto _ : bench) {
    Figures f = run_full_speed(vad_path, samples);
    sum.own_cpu += f.own_cpu;
    sum.decode_cpu += f.decode_cpu;
    sum.stats = f.stats;
  }
  const double runs = static_cast<double>(bench.iterations());
  const auto& st = sum.stats;
  const double own_per_sec = sum.own_cpu / runs / st.audio_secs;
  bench.counters["own_cpu_ms_per_s"] = own_per_sec * 1000;
  bench.counters["own_cpu_pct_rt"] = own_per_sec * 100;
  bench.counters["decode_cpu_ms_per_s"] = sum.decode_cpu / runs / st.audio_secs * 1000;
  bench.counters["amplification"] = st.decoded_audio_secs / st.audio_secs;
  bench.counters["windows"] = static_cast<double>(st.windows);
  bench.counters["utterances"] = static_cast<double>(st.utterances);
  bench.counters["trims"] = static_cast<double>(st.trims);
  if (st.first_text_audio_secs && st.speech_started_secs) {
    bench.counters["first_text_after_onset_audio_s"] = *st.first_text_audio_secs - *st.speech_started_secs;
  }
}

// With the generated energy detector.
void BM_SessionFullSpeed(benchmark::State& bench) {
  report_full_speed(bench, model().vad_model_path, dictation());
}
BENCHMARK(BM_SessionFullSpeed)->Unit(benchmark::kMillisecond)->Iterations(5);

// With the real Silero v5 detector, the one the program runs with, on speech
// (the words decoded from it are the test model's noise).
void BM_SessionFullSpeedSilero(benchmark::State& bench) {
  const auto silero = testing_support::silero_dir() / "silero_vad_v5.onnx";
  if (!std::filesystem::exists(silero)) {
    bench.SkipWithError("no Silero model");
    return;
  }
  report_full_speed(bench, silero, spoken_dictation());
}
BENCHMARK(BM_SessionFullSpeedSilero)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fed in real time through `start` (60 s of wall time): the lags a user sees.
void BM_SessionRealTime(benchmark::State& bench) {
  session::SessionStats st;
  for (auto _ : bench) {
    // Wall seconds from the start of the feed, so a lag is the time by which
    // the session trails the audio, not the session's own start-up.
    const auto fed_from = std::chrono::steady_clock::now();
    session::SessionHooks hooks;
    hooks.clock = [fed_from] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - fed_from).count();
    };
    auto handle = session::start(model(), source(1.0f), {}, std::move(hooks));
    if (!handle) std::exit(1);
    std::string text = session::join(*handle);
    benchmark::DoNotOptimize(text.data());
    st = session::stats(*handle);
  }
  bench.counters["amplification"] = st.decoded_audio_secs / st.audio_secs;
  bench.counters["windows"] = static_cast<double>(st.windows);
  if (st.first_text_secs && st.speech_started_secs) {
    bench.counters["first_text_after_onset_s"] = *st.first_text_secs - *st.speech_started_secs;
  }
  bench.counters["max_lag_s"] = st.max_lag_secs;
  bench.counters["mean_lag_s"] = st.lag_count ? st.lag_sum_secs / static_cast<double>(st.lag_count) : 0;
  bench.counters["max_word_latency_s"] = st.max_word_latency_secs;
  bench.counters["mean_word_latency_s"] =
      st.word_latency_count ? st.word_latency_sum_secs / static_cast<double>(st.word_latency_count) : 0;
}
BENCHMARK(BM_SessionRealTime)->Unit(benchmark::kMillisecond)->Iterations(1);

// Ten minutes read aloud (240 ms gaps, one utterance throughout), driven chunk
// by chunk on this thread: the CPU per second of audio in the 1st, 5th and
// 10th minute side by side (the first minute is the peer of the others), and
// the stop. Counters: cpu_ms_per_s_mN (all the session's work),
// detector_ms_per_s_mN, decode_ms_per_s_mN, amplification_mN (decoded audio
// seconds per audio second), stop_cpu_ms.
void BM_SessionLongDictation(benchmark::State& bench) {
  static const auto audio = testing_support::read_aloud(10);
  testing_support::LongDictation run;
  for (auto _ : bench) {
    run = testing_support::drive_by_minute(model(), audio.samples);
    benchmark::DoNotOptimize(run.text.data());
  }
  for (std::size_t minute : {1, 5, 10}) {
    const auto& w = run.minutes.at(minute - 1);
    const std::string n = "_m" + std::to_string(minute);
    bench.counters["cpu_ms_per_s" + n] = w.session_cpu / 60 * 1000;
    bench.counters["detector_ms_per_s" + n] = w.detector_cpu / 60 * 1000;
    bench.counters["decode_ms_per_s" + n] = w.decode_cpu / 60 * 1000;
    bench.counters["amplification" + n] = static_cast<double>(w.decoded) / testing_support::kMinuteSamples;
  }
  bench.counters["stop_cpu_ms"] = run.stop.session_cpu * 1000;
}
BENCHMARK(BM_SessionLongDictation)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
