// "Only my voice": the cost of one embedding (the generated CAM++-shaped model,
// so feature extraction and the library's path dominate, not the network), of
// a score against a fingerprint, of the loudness history, and what the gate
// adds to a 60 s dictation of the user's voice (the first check, a re-check
// every 0.5 s, one embedding per committed word).
// Build in Release for figures worth reporting.
//
// Counters of BM_GatedDictation: speaker_ms_per_s (time in embed and score per
// second of audio), embeddings_per_s, decode_ms_per_s (for comparison).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/asr.h"
#include "core/session-state.h"
#include "core/speaker-levels.h"
#include "core/speaker.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace {

using namespace core;
namespace ts = testing_support;

// Measures the speaker check from single calls up to a whole session, all on generated tones. The
// two models are loaded on first use and shared by the benchmarks that need them; a failed load
// ends the process with a message. The small benchmarks build their input before the loop and time
// one call per iteration. The session benchmark feeds the same dictation chunk by chunk with and
// without the gate, finishes the session and then reads its statistics, so the two runs can be
// compared directly.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "speaker-bench: %s\n", why.c_str());
  std::exit(1);
}

// The static's initialiser runs once, at the first call, and the model then stays loaded until the
// process exits, so the returned reference can be kept.
const speaker::ExtractorPtr& extractor() {
  static const speaker::ExtractorPtr loaded = [] {
    auto result = speaker::load_extractor(ts::test_models_dir());
    if (!result) give_up("the speaker test model does not load: " + result.error().message());
    return std::move(result).value();
  }();
  return loaded;
}

// The last argument is the recogniser's thread count, so decoding here runs on one thread.
const asr::LoadedModel& speech_model() {
  static const asr::LoadedModel loaded = [] {
    auto result = asr::load_model(ts::test_models_dir(), "parakeet-tdt-0.6b-v2-int8", 1);
    if (!result) give_up("the test models do not load: " + result.error().message());
    return std::move(result).value();
  }();
  return loaded;
}

// The fingerprint, the queries and the voice under the dictation are all this one tone, differing
// only in length.
std::vector<float> hum(double secs, float amplitude = 0.1f) { return ts::tone(100, secs, amplitude); }

// Three embeddings of the same 5 s hum, marked with the id of the model that made them, since
// embeddings from different models can't be compared.
speaker::SpeakerProfile profile() {
  speaker::SpeakerProfile p;
  p.model_id = std::string(extractor()->id());
  for (int i = 0; i < 3; ++i) p.embeddings.push_back(*speaker::embed(*extractor(), hum(5.0)));
  return p;
}

void BM_Embed(benchmark::State& state) {
  // The argument is in milliseconds: 1500 gives 1.5 s, which is 24000 samples at 16 kHz.
  const auto audio = hum(static_cast<double>(state.range(0)) / 1000.0);
  for (auto _ : state) benchmark::DoNotOptimize(speaker::embed(*extractor(), audio));
  state.SetLabel(std::to_string(state.range(0)) + " ms of audio");
}
BENCHMARK(BM_Embed)->Arg(500)->Arg(1000)->Arg(1500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_Score(benchmark::State& state) {
  const auto p = profile();
  const auto query = *speaker::embed(*extractor(), hum(1.0));
  for (auto _ : state) benchmark::DoNotOptimize(speaker::score(p, query));
}
BENCHMARK(BM_Score);

void BM_AppendLevels(benchmark::State& state) {
  // One history is carried through all iterations, so the cost includes appending to a history
  // that already holds earlier chunks.
  speaker::LevelHistory history;
  const auto chunk = hum(0.02);
  for (auto _ : state) speaker::append_levels(history, chunk);
  state.SetLabel("one 20 ms chunk");
}
BENCHMARK(BM_AppendLevels);

void BM_WordLevel(benchmark::State& state) {
  speaker::LevelHistory history;
  speaker::append_levels(history, hum(20.0));
  // The span is in samples: 16000 of them from 150000 on, about 9.4 s to 10.4 s into the 20 s
  // appended, so well inside the history.
  for (auto _ : state) benchmark::DoNotOptimize(speaker::word_level(history, 150000, 166000));
  state.SetLabel("1 s span in a full history");
}
BENCHMARK(BM_WordLevel);

// 60 s of the user's hum with tone-burst words over it, pauses between sentences.
const std::vector<float>& dictation() {
  static const std::vector<float> audio = [] {
    const std::string_view words[] = {"so,", "cloud", "Then", "one", "two", "three"};
    std::vector<float> out;
    std::size_t next = 0;
    while (out.size() < 58 * 16000) {
      std::vector<ts::ToneBurst> bursts;
      // The word index runs on across sentences. With eight words taken from a cycle of six, the
      // second sentence starts at "Then", so sentences differ. A word is 4 frames of tone and 3 of
      // gap, 560 ms at 80 ms a frame.
      for (int i = 0; i < 8; ++i) bursts.push_back({words[next++ % std::size(words)], 4, 3});
      auto sentence = ts::tone_words(bursts, 2, 2);
      // Made as long as the sentence because the loop below indexes both by the same i. The pause
      // appended afterwards gets no hum and is true silence.
      const auto voice = hum(static_cast<double>(sentence.samples.size()) / 16000);
      for (std::size_t i = 0; i < sentence.samples.size(); ++i) sentence.samples[i] += voice[i];
      ts::append(out, sentence.samples);
      ts::append(out, ts::silence(1.0));
    }
    // Cuts or pads to exactly 960000 samples. That is 3000 chunks of 320 with nothing left over,
    // which the slicing in BM_GatedDictation relies on.
    out.resize(60 * 16000, 0.0f);
    return out;
  }();
  return audio;
}

void BM_GatedDictation(benchmark::State& state) {
  const bool gated = state.range(0) != 0;
  session::SessionStats last;
  for (auto _ : state) {
    session::SessionConfig config;
    if (gated) {
      // A new gate for every iteration, as it is moved into the config and each session must begin
      // with its first check.
      auto gate = speaker::new_gate(extractor(), profile(), {});
      if (!gate) give_up(gate.error().message());
      config.speaker_gate = std::move(gate).value();
    }
    // Has to come before the session is built, because config is moved from there.
    auto vad = asr::create_vad(speech_model().vad_model_path, config.vad);
    if (!vad) give_up(vad.error().message());
    auto [tx, rx] = make_channel<session::SessionEvent>();
    session::SessionShared shared;
    const auto started = std::chrono::steady_clock::now();
    session::SessionState s(
        speech_model(), std::move(config), std::move(tx), session::make_detector(std::move(*vad)), shared,
        [](const asr::LoadedModel& m, std::span<const float> x) { return asr::decode(*m.recognizer, x); },
        [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); });
    const auto& audio = dictation();
    // Chunks of 320 samples are 20 ms. They are fed as fast as the session takes them, not at the
    // pace of speech.
    for (std::size_t at = 0; at < audio.size(); at += 320) {
      s.on_samples(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                      audio.begin() + static_cast<std::ptrdiff_t>(at + 320)));
      s.after_batch();
    }
    s.finish();
    // Nothing reads the events during the run, so they are emptied here without blocking.
    while (rx.try_recv()) {
    }
    std::lock_guard lock(shared.stats->mutex);
    // Copied under the lock and overwritten each time, so the counters below describe the last
    // iteration only.
    last = shared.stats->stats;
  }
  const double audio_secs = last.audio_secs;
  // Seconds of work per second of audio, in ms: 0.3 s spent over 60 s gives 5.
  state.counters["speaker_ms_per_s"] = last.speaker_secs * 1000.0 / audio_secs;
  state.counters["decode_ms_per_s"] = last.decode_secs * 1000.0 / audio_secs;
  state.counters["words_dropped"] = static_cast<double>(last.words_dropped);
  state.counters["rejected"] = static_cast<double>(last.segments_rejected);
  state.SetLabel(gated ? "with the gate" : "without");
}
BENCHMARK(BM_GatedDictation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
