#pragma once
// A long dictation read aloud, driven through the session's state chunk by
// chunk on the calling thread (as the session thread would take it in real
// time, only faster), with the work of every minute of audio counted.
#include <cstdint>
#include <string>
#include <vector>

#include "core/asr.h"
#include "tests/support/test-audio.h"

namespace testing_support {

inline constexpr std::size_t kMinuteSamples = 60 * kTestSampleRate;

// Tone-burst words with 240 ms gaps, never the 600 ms of silence that ends an
// utterance: at least `minutes` whole minutes of them.
ToneAudio read_aloud(std::size_t minutes);

struct MinuteWork {
  double session_cpu = 0;   // this thread's CPU seconds for the minute, all of it
  double detector_cpu = 0;  // of which in the voice detector
  double decode_cpu = 0;    // of which in decodes
  std::uint64_t decoded = 0;  // samples handed to the recogniser
};

struct LongDictation {
  std::vector<MinuteWork> minutes;  // one per minute of audio, the last one partial
  MinuteWork stop;                  // the stop: last trim, final decode, Final
  std::string text;
};

// Runs `samples` through a session with the default configuration and the
// model's voice detector, then stops it.
LongDictation drive_by_minute(const core::asr::LoadedModel& model, const std::vector<float>& samples);

// Thread CPU seconds: the work this thread did, whatever else the machine runs.
double thread_cpu_secs();

}  // namespace testing_support
