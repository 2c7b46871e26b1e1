/*
 * Makes test audio as floats with full scale 1.0 and carries it to and from WAV files.
 * tone_words() joins silence() and tone() on the recogniser's frame grid and records beside the
 * samples the words and times a decoder should report. wav_header() and append_wav_samples() are
 * shared by write_wav(), which builds the whole file in memory, and write_bursts_wav(), which
 * writes it piece by piece. espeak_speech() has outside programs make a file and loads it with
 * read_wav().
 */
#include "tests/support/test-audio.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "tests/support/test-models.h"
#include "tests/support/test-support.h"


namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Rounds to the nearest sample, so 0.08 s gives 1280 even if the product falls just short of it.
// secs must not be negative, as the result is unsigned.
std::size_t sample_count(double secs) {
  return static_cast<std::size_t>(std::llround(secs * kTestSampleRate));
}

// Copies the value's bytes in the machine's own order, which is the order WAV wants on a
// little-endian machine.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// memcpy allows any offset, aligned or not; a read past the end throws.
template <class T>
T get(const std::string& in, std::size_t at) {
  if (at + sizeof(T) > in.size()) throw std::runtime_error("WAV file cut short");
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

}  // namespace

std::vector<float> silence(double secs) { return std::vector<float>(sample_count(secs), 0.0f); }

std::vector<float> tone(double frequency_hz, double secs, float amplitude) {
  const std::size_t n = sample_count(secs);
  // 5 ms is 80 samples. The cap at half the length keeps the two ramps from overlapping in a very
  // short tone.
  const std::size_t ramp = std::min(sample_count(0.005), n / 2);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double gain = 1.0;
    // The distance to the nearer end makes both ramps mirror images: with a ramp of 80 the gain is
    // 0 at the edge, 0.5 at 40 samples and 1 from 80 on.
    const std::size_t from_edge = std::min(i, n - 1 - i);
    if (from_edge < ramp) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) / ramp);
    out[i] = static_cast<float>(amplitude * gain *
                                std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) /
                                         kTestSampleRate));
  }
  return out;
}

void append(std::vector<float>& to, std::span<const float> samples) {
  to.insert(to.end(), samples.begin(), samples.end());
}

std::vector<std::string> ToneAudio::texts() const {
  std::vector<std::string> out;
  for (const auto& word : words) out.push_back(word.text);
  return out;
}

ToneAudio tone_words(std::span<const ToneBurst> bursts, int lead_frames, int tail_frames, float amplitude) {
  // A burst from 80*a + 20 ms to 80*b - 20 ms lights frames a .. b-1 only.
  constexpr double kMargin = 0.02;
  ToneAudio audio;
  int frame = lead_frames;
  // The extra margin starts the first burst 20 ms inside its frame: 4 lead frames give 340 ms.
  append(audio.samples, silence(lead_frames * kToneFrameSecs + kMargin));
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    const ToneBurst& burst = bursts[i];
    const auto word = find_tone_word(burst.word);
    if (!word) throw std::invalid_argument("no tone for the word " + std::string(burst.word));
    if (burst.frames < 1 || burst.gap_frames < 1) throw std::invalid_argument("bursts and gaps need a frame");
    // Both margins come off the burst, so 4 frames sound for 280 ms.
    append(audio.samples, tone(word->frequency_hz, burst.frames * kToneFrameSecs - 2 * kMargin, amplitude));
    // The first token of a word lasts one frame; the last one covers the rest of
    // the burst, as far as the longest duration reaches.
    const int covered = word->tokens > 1 ? std::clamp(burst.frames, 2, kToneMaxWordFrames + 1)
                                         : std::min(burst.frames, kToneMaxWordFrames);
    // Times follow the frame grid, not the margins. With 4 lead frames a word starts at 0.32 s,
    // and if it covers 4 frames it ends at 0.64 s. A word of several tokens covers at least 2
    // frames, even when its burst has 1.
    audio.words.push_back({std::string(word->word), static_cast<float>(frame * kToneFrameSecs),
                           static_cast<float>((frame + covered) * kToneFrameSecs)});
    frame += burst.frames;
    const bool last = i + 1 == bursts.size();
    const int gap = last ? tail_frames : burst.gap_frames;
    // Between two bursts the silence also fills the margin after one and before the next: a gap of
    // 3 frames gives 280 ms.
    append(audio.samples, silence(gap * kToneFrameSecs + (last ? -kMargin : 2 * kMargin)));
    frame += gap;
  }
  // With no burst the lead's margin is taken back, so 4 and 4 frames give exactly 640 ms.
  if (bursts.empty()) append(audio.samples, silence(tail_frames * kToneFrameSecs - kMargin));
  return audio;
}

ToneAudio tone_words(std::initializer_list<std::string_view> words) {
  std::vector<ToneBurst> bursts;
  for (auto word : words) bursts.push_back({word});
  return tone_words(bursts);
}

std::vector<float> espeak_speech(std::string_view text, std::string_view voice) {
  require_program("espeak-ng");
  require_program("sox");
  TempDir dir;
  const fs::path raw = dir / "espeak.wav";
  const fs::path out = dir / "speech.wav";
  if (!run_program({"espeak-ng", "-v", std::string(voice), "-w", raw.string(), std::string(text)})) {
    throw std::runtime_error("espeak-ng failed");
  }
  // The result is 16-bit PCM, one of the two encodings read_wav() accepts.
  if (!run_program({"sox", "-D", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()})) {
    throw std::runtime_error("sox failed");
  }
  return read_wav(out);
}

int wav_sample_bytes(WavFormat format) {
  switch (format) {
    case WavFormat::Pcm8:
      return 1;
    case WavFormat::Pcm16:
      return 2;
    case WavFormat::Pcm24:
      return 3;
    case WavFormat::Pcm32:
    case WavFormat::Float32:
      break;
  }
  return 4;
}

std::string wav_header(int sample_rate, int channels, WavFormat format, std::uint32_t data_bytes) {
  const auto bytes_per_sample = static_cast<std::uint16_t>(wav_sample_bytes(format));
  std::string out;
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36: 32000 data
  // bytes give 32036. The sum has to fit in 32 bits.
  put<std::uint32_t>(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put<std::uint32_t>(out, 16);
  // Format tag 3 is IEEE float, 1 is integer PCM.
  put<std::uint16_t>(out, format == WavFormat::Float32 ? 3 : 1);
  put<std::uint16_t>(out, static_cast<std::uint16_t>(channels));
  put<std::uint32_t>(out, static_cast<std::uint32_t>(sample_rate));
  // Bytes per second, then bytes per frame: 16 kHz mono at 16 bits gives 32000 and 2.
  put<std::uint32_t>(out, static_cast<std::uint32_t>(sample_rate * channels * bytes_per_sample));
  put<std::uint16_t>(out, static_cast<std::uint16_t>(channels * bytes_per_sample));
  put<std::uint16_t>(out, static_cast<std::uint16_t>(bytes_per_sample * 8));
  out += "data";
  put<std::uint32_t>(out, data_bytes);
  return out;
}

void append_wav_samples(std::string& out, std::span<const float> samples, WavFormat format) {
  for (float sample : samples) {
    const double clamped = std::clamp(sample, -1.0f, 1.0f);
    switch (format) {
      case WavFormat::Pcm8:
        // 8-bit WAV samples are unsigned around 128: -1 becomes 1, 0 becomes 128 and 1 becomes
        // 255.
        put<std::uint8_t>(out, static_cast<std::uint8_t>(std::lrint(clamped * 127.0) + 128));
        break;
      case WavFormat::Pcm16:
        // -1 becomes -32767, so the scale is symmetric. read_wav() divides by 32768, so full scale
        // comes back slightly below 1.
        put<std::int16_t>(out, static_cast<std::int16_t>(std::lrint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
        break;
      case WavFormat::Pcm24: {
        const auto v = static_cast<std::uint32_t>(std::lrint(clamped * 8388607.0));
        // Writes the low three bytes, lowest first. The unsigned cast keeps two's complement, so
        // -1 becomes FF FF FF.
        for (int byte = 0; byte < 3; ++byte) out.push_back(static_cast<char>((v >> (8 * byte)) & 0xFF));
        break;
      }
      case WavFormat::Pcm32:
        // This needs the double: a float cannot hold 2147483647 and would round it up past the
        // int32 range.
        put<std::int32_t>(out, static_cast<std::int32_t>(std::lrint(clamped * 2147483647.0)));
        break;
      case WavFormat::Float32:
        // Floats are stored as given, without the clamp.
        put<float>(out, sample);
        break;
    }
  }
}

void write_wav(const fs::path& path, std::span<const float> samples, int sample_rate, int channels,
               WavFormat format) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * wav_sample_bytes(format));
  std::string out = wav_header(sample_rate, channels, format, data_bytes);
  append_wav_samples(out, samples, format);
  write_file(path, out);
}

void write_bursts_wav(const fs::path& path, const BurstsWav& file) {
  const auto rate = static_cast<std::uint64_t>(file.sample_rate);
  const auto channels = static_cast<std::uint64_t>(file.channels);
  const std::uint64_t frame_bytes = channels * static_cast<std::uint64_t>(wav_sample_bytes(file.format));
  // Counts whole frames only, so the file may end up to a frame short of bytes: 5 data bytes of
  // 16-bit mono make 2 frames. bytes must cover at least the header, since the subtraction is
  // unsigned.
  const std::uint64_t frames =
      (file.bytes - wav_header(file.sample_rate, file.channels, file.format, 0).size()) / frame_bytes;
  std::ofstream out(path, std::ios::binary);
  out << wav_header(file.sample_rate, file.channels, file.format, static_cast<std::uint32_t>(frames * frame_bytes));
  std::vector<float> second;
  std::string bytes;
  const std::uint64_t period = static_cast<std::uint64_t>(file.period_secs) * rate;
  for (std::uint64_t at = 0; at < frames; at += rate) {
    const std::uint64_t n = std::min(rate, frames - at);
    second.assign(n * channels, 0.0f);
    // Stopping at the first silent frame is enough: the period is a whole number of seconds, so a
    // new burst can begin only at the start of a block. A burst longer than a second goes on in
    // the next block.
    for (std::uint64_t i = 0; i < n && (at + i) % period < file.burst.size(); ++i) {
      for (std::uint64_t ch = 0; ch < channels; ++ch) second[i * channels + ch] = file.burst[(at + i) % period];
    }
    bytes.clear();
    append_wav_samples(bytes, second, file.format);
    out << bytes;
  }
  // The stream keeps its error state, so this one check also catches a failed open or an earlier
  // failed write.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> read_wav(const fs::path& path, int* sample_rate, int* channels) {
  const std::string in = read_file(path);
  if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  std::uint16_t format = 0;
  std::uint16_t bits = 0;
  std::vector<float> samples;
  // Walks the chunks until the first data chunk, which ends the search. "fmt " has to come before
  // it, or format and bits are still 0 and the file is refused.
  for (std::size_t at = 12; at + 8 <= in.size();) {
    const std::string id = in.substr(at, 4);
    const auto size = get<std::uint32_t>(in, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      format = get<std::uint16_t>(in, body);
      if (channels) *channels = get<std::uint16_t>(in, body + 2);
      if (sample_rate) *sample_rate = static_cast<int>(get<std::uint32_t>(in, body + 4));
      bits = get<std::uint16_t>(in, body + 14);
    } else if (id == "data") {
      // A data size that runs past the end of the file is cut to what is there.
      const std::size_t end = std::min(in.size(), body + size);
      if (format == 1 && bits == 16) {
        for (std::size_t i = body; i + 2 <= end; i += 2) samples.push_back(get<std::int16_t>(in, i) / 32768.0f);
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = body; i + 4 <= end; i += 4) samples.push_back(get<float>(in, i));
      } else {
        throw std::runtime_error("unsupported WAV format in " + path.string());
      }
      return samples;
    }
    // Chunks are padded to an even length, so a body of 5 bytes takes up 6.
    at = body + size + (size & 1);
  }
  throw std::runtime_error("no data in WAV file " + path.string());
}

}  // namespace testing_support
