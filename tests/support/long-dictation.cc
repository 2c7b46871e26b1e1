/*
 * Builds a long script of tone words and feeds it to a session state in small chunks on the
 * calling thread, noting the CPU time that each minute of audio costs. The detector and decode
 * callbacks add their share to whichever MinuteWork `current` points at, and the loop moves that
 * pointer on as the audio advances. The work of stopping is counted apart.
 */
#include "tests/support/long-dictation.h"

#include <time.h>

#include <algorithm>
#include <stdexcept>

#include "core/session-state.h"

namespace testing_support {

namespace session = core::session;

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The division rounds down and the extra word makes up for it: one minute gives 107 + 1 = 108
// words, or 60.48 seconds.
ToneAudio read_aloud(std::size_t minutes) {
  const std::string_view cycle[] = {"hello", "world", "one", "two", "three", "cloud", "code"};
  // 560 ms a word, and a word more for the lead and the tail.
  const std::size_t words = minutes * 60 * 1000 / 560 + 1;
  std::vector<ToneBurst> script;
  for (std::size_t i = 0; i < words; ++i) script.push_back({cycle[i % std::size(cycle)], 4, 3});
  return tone_words(script, 4, 4);
}

LongDictation drive_by_minute(const core::asr::LoadedModel& model, const std::vector<float>& samples) {
  constexpr std::size_t kChunk = 320;
  LongDictation run;
  // Rounds up, so two and a half minutes of audio get three entries. The vector must not grow
  // after this, because `current` points into it.
  run.minutes.resize((samples.size() + kMinuteSamples - 1) / kMinuteSamples);
  MinuteWork* current = &run.stop;

  session::SessionConfig config;
  auto vad = core::asr::create_vad(model.vad_model_path, config.vad);
  if (!vad) throw std::runtime_error("no voice detector: " + vad.error().message());
  session::VoiceDetector detector = session::make_detector(std::move(*vad));
  auto [sender, events] = core::make_channel<session::SessionEvent>();
  session::SessionShared shared;
  // The session's time is taken from the audio received, not from a real clock, so its timing does
  // not depend on how fast the loop runs.
  double clock = 0;
  session::SessionState state(
      model, std::move(config), std::move(sender),
      [&](std::span<const float> chunk) {
        const double begin = thread_cpu_secs();
        const bool speech = detector(chunk);
        current->detector_cpu += thread_cpu_secs() - begin;
        return speech;
      },
      shared,
      [&](const core::asr::LoadedModel& m, std::span<const float> window) {
        current->decoded += window.size();
        const double begin = thread_cpu_secs();
        auto result = core::asr::decode(*m.recognizer, window);
        current->decode_cpu += thread_cpu_secs() - begin;
        return result;
      },
      [&clock] { return clock; });

  for (std::size_t at = 0; at < samples.size(); at += kChunk) {
    // A chunk counts for the minute in which its first sample lies.
    current = &run.minutes[at / kMinuteSamples];
    const auto from = samples.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<float> chunk(from, from + static_cast<std::ptrdiff_t>(std::min(kChunk, samples.size() - at)));
    const double begin = thread_cpu_secs();
    state.on_samples(chunk);
    state.after_batch();
    current->session_cpu += thread_cpu_secs() - begin;
    clock = static_cast<double>(state.received()) / kTestSampleRate;
    // A receiver that never reads would keep every event.
    while (events.try_recv()) {
    }
  }
  // Set before the session closes, so that the final decode is charged to the stop and not to the
  // last minute.
  current = &run.stop;
  shared.audio_stop->store(true);
  state.audio_closed();
  const double begin = thread_cpu_secs();
  state.finish();
  run.stop.session_cpu = thread_cpu_secs() - begin;
  run.text = state.text();
  return run;
}

}  // namespace testing_support
