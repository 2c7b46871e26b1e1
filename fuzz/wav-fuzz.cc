// The WAV reader and the resampling behind it: a file that reads gives samples
// at full scale 1.0 (integer formats) and as many 16 kHz samples as its length
// allows.
#include <cmath>

#include "core/resample.h"
#include "core/wav.h"
#include "fuzz/fuzz-file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  const std::string& path = file.hold(data, size);
  auto wav = core::audio::read_wav_mono(path);
  if (!wav) return 0;
  const core::audio::WavFormat& format = wav->format;
  FUZZ_CHECK(format.channels > 0);
  FUZZ_CHECK(format.sample_rate >= core::audio::kMinWavRate && format.sample_rate <= core::audio::kMaxWavRate);
  FUZZ_CHECK(wav->samples.size() * format.channels * (format.bits_per_sample / 8) <= size);
  if (!format.is_float) {
    for (float s : wav->samples) FUZZ_CHECK(s >= -1.0f && s <= 1.0f);
  }
  auto resampled = core::audio::read_wav_file(path);
  FUZZ_CHECK(resampled.ok());
  const double limit =
      std::round(static_cast<double>(wav->samples.size()) * core::audio::kOutputRate / format.sample_rate);
  FUZZ_CHECK(static_cast<double>(resampled->size()) <= limit);
  return 0;
}
