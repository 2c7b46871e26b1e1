#pragma once
// Reading a WAV file into 16 kHz mono samples, whole or a piece at a time.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/resample.h"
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
// float (32 bits) or the extensible form of either, read a block at a time so
// that its memory does not depend on the file. Errors are the reader's text
// ("no RIFF tag found", ...).
class WavReader {
 public:
  // Opens the file and reads its header up to the data chunk.
  static Result<WavReader, std::string> open(const std::filesystem::path& path);

  const WavFormat& format() const { return format_; }
  // Sample frames in the data chunk.
  std::uint64_t frames() const { return frames_; }
  // The next samples at the file's rate, scaled and averaged to mono: at most
  // 64 KiB of the file and a second of audio; empty at the end of the data.
  Result<std::span<const float>, std::string> read_block();

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  WavFormat format_;
  std::uint64_t frames_ = 0;
  std::uint64_t left_ = 0;  // frames not yet read
  std::size_t block_frames_ = 1;
  std::vector<unsigned char> raw_;
  std::vector<float> interleaved_;
  std::vector<float> mono_;
};

// A WAV file as 16 kHz mono, a piece at a time: the same samples as
// read_wav_file gives, with memory that does not grow with the file. Errors
// are CoreError Audio "{path}: {reader text}".
class WavStream {
 public:
  static CoreResult<WavStream> open(const std::filesystem::path& path);

  // The next piece (at most about a second of audio); empty at the end.
  CoreResult<std::span<const float>> next();

 private:
  WavStream(std::string path, WavReader reader);

  std::string path_;
  WavReader reader_;
  Resampler resampler_;
  std::uint64_t limit_ = 0;  // round(frames x 16000 / rate): the tail of the filter is cut there
  std::uint64_t given_ = 0;
  bool ended_ = false;
  std::vector<float> piece_;
};

// The whole file at its own rate, averaged to mono; the reader's error text.
Result<WavData, std::string> read_wav_mono(const std::filesystem::path& path);

// The whole file as 16 kHz mono; errors are CoreError Audio "{path}: {reader text}".
CoreResult<std::vector<float>> read_wav_file(const std::filesystem::path& path);

}  // namespace core::audio
