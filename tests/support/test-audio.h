#pragma once
// Synthetic audio for tests: tone-burst words for the generated speech model
// (see test-models.h), espeak-ng speech, and WAV files.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline constexpr int kTestSampleRate = 16000;

// Digital silence (exact zeros).
std::vector<float> silence(double secs);
// A sine with 5 ms raised-cosine ramps at both ends.
std::vector<float> tone(double frequency_hz, double secs, float amplitude = 0.3f);
void append(std::vector<float>& to, std::span<const float> samples);

// One word of a tone script: its burst lasts `frames` recogniser frames (80 ms
// each) and is followed by `gap_frames` frames of silence (at least 1).
struct ToneBurst {
  std::string_view word;
  int frames = 4;
  int gap_frames = 3;
};

// A word as the generated model will report it: times in seconds from the start
// of the audio.
struct PlacedWord {
  std::string text;
  float start = 0;
  float end = 0;
};

struct ToneAudio {
  std::vector<float> samples;
  std::vector<PlacedWord> words;  // what decoding all of `samples` gives

  std::vector<std::string> texts() const;
};

// Bursts placed on the 80 ms frame grid after `lead_frames` of silence and
// followed by `tail_frames` of silence. Every word must be in kToneWords.
ToneAudio tone_words(std::span<const ToneBurst> bursts, int lead_frames = 4, int tail_frames = 4,
                     float amplitude = 0.3f);
// The same with 4-frame words and 3-frame gaps.
ToneAudio tone_words(std::initializer_list<std::string_view> words);

// Speech from espeak-ng, resampled without dither to 16 kHz mono (skips the test
// when espeak-ng or sox is missing).
std::vector<float> espeak_speech(std::string_view text, std::string_view voice = "en-us");

enum class WavFormat { Pcm8, Pcm16, Pcm24, Pcm32, Float32 };
// The RIFF WAVE header of a file whose data chunk holds `data_bytes`.
std::string wav_header(int sample_rate, int channels, WavFormat format, std::uint32_t data_bytes);
// Bytes per sample of a format.
int wav_sample_bytes(WavFormat format);
// Appends samples (full scale 1.0) in the format's encoding.
void append_wav_samples(std::string& out, std::span<const float> samples, WavFormat format);
// Writes interleaved samples (full scale 1.0) as a RIFF WAVE file.
void write_wav(const std::filesystem::path& path, std::span<const float> samples, int sample_rate = kTestSampleRate,
               int channels = 1, WavFormat format = WavFormat::Pcm16);
// A WAV file of long, mostly silent audio: `burst` (mono, at the file's
// rate, shorter than the period) at the start of every `period_secs`, in
// every channel.
struct BurstsWav {
  int sample_rate = kTestSampleRate;
  int channels = 1;
  WavFormat format = WavFormat::Pcm16;
  std::uint64_t bytes = 0;  // of the whole file, its header included
  std::vector<float> burst;
  int period_secs = 10;
};
// Written a second at a time, so files of any length cost little memory.
void write_bursts_wav(const std::filesystem::path& path, const BurstsWav& file);
// Reads a 16-bit PCM or 32-bit float WAV file into interleaved samples.
std::vector<float> read_wav(const std::filesystem::path& path, int* sample_rate = nullptr, int* channels = nullptr);

}  // namespace testing_support
