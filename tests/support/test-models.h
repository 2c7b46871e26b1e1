#pragma once
// What the generated test models (tests/models/generate.py, installed into
// test_models_dir()) do, so tests can synthesise audio for them.
//
// Speech model "parakeet-tdt-0.6b-v2-int8": a tone burst at one of the
// frequencies below emits that word once. The recogniser works in 80 ms frames:
// a word starts at the frame in which its burst starts and ends at the frame in
// which the burst ends, so a burst from 80*a + 20 ms to 80*b - 20 ms gives the
// word the times 0.08*a .. 0.08*b s (test-audio.h places bursts that way). A
// word lasts at most 7 frames (0.56 s): a longer burst still gives one word,
// ending 0.56 s after its start. Keep at least 0.16 s between bursts; the same
// word again after a gap is emitted again. Bursts never overlap.
//
// Voice-activity model "silero-vad": the speech probability of each 512-sample
// window is its energy squashed (above about -40 dBFS is speech). Tones count as
// speech and digital silence does not, so tone-burst audio drives onsets and
// ends of speech deterministically (the detector still applies its minimum
// speech and silence durations).
//
// Speaker model "speaker-campplus-zh-en": 192 dimensions; the time mean of the
// centred low-band log-mel (mel bins 2..15) times a fixed projection. Hums at
// different pitches give different voices; the same voice at another loudness
// gives the same embedding.
#include <optional>
#include <span>
#include <string_view>

namespace testing_support {

struct ToneWord {
  std::string_view word;  // as the recogniser writes it, punctuation attached
  double frequency_hz;
  int tokens;  // how many tokens make it up (the rest follows the first)
};

// One band per word, in band order. "test." and "uh." end sentences, "um," and
// "uh." are fillers, "so," carries a comma, "Then" is capitalised, "cloud code"
// is the default word fix's heard text; "hello", "test." and "uh." are two tokens.
inline constexpr ToneWord kToneWords[] = {
    {"hello", 335, 2}, {"world", 559, 1}, {"test.", 782, 2}, {"um,", 1006, 1},
    {"so,", 1266, 1},  {"cloud", 1595, 1}, {"code", 2008, 1}, {"Then", 2528, 1},
    {"uh.", 3183, 2},  {"one", 4007, 1},  {"two", 5045, 1},  {"three", 6352, 1},
};

// The recogniser's frame: word times are multiples of it.
inline constexpr double kToneFrameSecs = 0.08;
// The longest word, in frames.
inline constexpr int kToneMaxWordFrames = 7;

inline std::optional<ToneWord> find_tone_word(std::string_view word) {
  for (const auto& entry : kToneWords) {
    if (entry.word == word) return entry;
  }
  return std::nullopt;
}

}  // namespace testing_support
