#pragma once
// Reading a whole WAV file into 16 kHz mono samples.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace core::audio {

// Sample rates outside this range are refused as the reader's error: no
// audio device produces them, and a rate of 0 would make no progress.
inline constexpr std::uint32_t kMinWavRate = 1000;
inline constexpr std::uint32_t kMaxWavRate = 768000;

// What the header of a WAV file says about its samples.
struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;
};

// A WAV file's audio at its own rate, scaled to full scale 1.0 and averaged
// to mono.
struct WavData {
  WavFormat format;
  std::vector<float> samples;
};

// The reader itself: RIFF/WAVE with integer PCM (8, 16, 24, 32 bits), IEEE
// float (32 bits) or the extensible form of either. The error is the reader's
// text ("no RIFF tag found", ...).
Result<WavData, std::string> read_wav_mono(const std::filesystem::path& path);

// The file as 16 kHz mono; errors are CoreError Audio "{path}: {reader text}".
CoreResult<std::vector<float>> read_wav_file(const std::filesystem::path& path);

}  // namespace core::audio
