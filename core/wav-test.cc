/*
 * Builds WAV files byte by byte, writes them to a temporary directory and checks the samples,
 * lengths, piece sizes and error texts that reading them gives. The builders nest: a format body
 * goes into a chunk, chunks go into a RIFF wrapper, and a test can stop at any level to reorder,
 * damage or cut the bytes. Exact sample values are checked first, then averaging, resampling and
 * piecewise reading, and last broken headers and random bytes. Random inputs use fixed seeds, so a
 * failing round can be repeated.
 */
#include "core/wav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "core/resample.h"
#include "tests/support/test-audio.h"
#include "tests/support/test-support.h"

namespace core::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::TempDir;
using testing_support::write_file;

// Low byte first, the order WAV uses, whatever the host's own order is.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// The low half goes first, so 16000 (0x3E80) is written as 80 3E 00 00.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
// The stored size leaves out the pad byte: "abc" is recorded as 3 but takes 4 bytes after the
// 8-byte header. The reader has to skip that extra byte to find the next chunk.
std::string chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  put32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2) out.push_back('\0');
  return out;
}

// The defaults describe a valid mono 16-bit file at 16000 Hz, so a test names just the fields it
// changes. Designated initialisers must follow the order of declaration.
struct Fmt {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  // Extensible form: `tag` becomes the sub-format code.
  bool extensible = false;
  std::uint16_t valid_bits = 0;
  // Signed, so that 0 can be asked for as a deliberate value in the zero channel case.
  std::int32_t block_align = -1;  // -1: the right one
};

// Gives 16 bytes in the plain form and 40 in the extensible one: 16, then 2 + 2 + 4 + 2 + 14. The
// reader needs at least these sizes for each form.
std::string fmt_body(const Fmt& f) {
  std::string body;
  put16(body, f.extensible ? 0xFFFE : f.tag);
  put16(body, f.channels);
  put32(body, f.rate);
  // The derived value divides bits by 8 in whole numbers, so 12 bits would count as one byte; the
  // 12-bit case passes its own block align.
  std::uint16_t align = f.block_align >= 0 ? static_cast<std::uint16_t>(f.block_align)
                                           : static_cast<std::uint16_t>(f.channels * (f.bits / 8));
  put32(body, f.rate * align);
  put16(body, align);
  put16(body, f.bits);
  if (f.extensible) {
    // Length of the extension after this field; the reader refuses less than 22.
    put16(body, 22);
    put16(body, f.valid_bits ? f.valid_bits : f.bits);
    put32(body, 0);  // channel mask
    put16(body, f.tag);
    // Must equal the reader's kSubformatTail, or the extensible cases fail as an unsupported
    // sub-format.
    const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.append(reinterpret_cast<const char*>(tail), sizeof tail);
  }
  return body;
}

std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  // The RIFF size counts the "WAVE" tag, hence the 4, but not the 8 bytes before it. The reader
  // does not compare it with the file's length.
  put32(out, static_cast<std::uint32_t>(4 + chunks.size()));
  return out + "WAVE" + chunks;
}

std::string wav(const Fmt& f, const std::string& data) {
  return riff(chunk("fmt ", fmt_body(f)) + chunk("data", data));
}

std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  // The cast keeps the bit pattern, so -32768 is stored as 0x8000.
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

// Each test gets its own directory. Calls to write without a name reuse "in.wav", so a later file
// replaces the earlier one within a test.
class WavFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes, const std::string& name = "in.wav") {
    auto path = dir_ / name;
    write_file(path, bytes);
    return path;
  }
  TempDir dir_;
};

// The input is already at 16000 Hz, the output rate, so samples are compared exactly rather than
// within a tolerance.
TEST_F(WavFile, SampleFormats) {
  std::string int24;
  // The lowest value, the smallest step below zero and half of full scale: divided by 8388608 they
  // give -1, -1/8388608 and 0.5. The first two show whether the sign bit of three-byte samples is
  // carried up.
  for (std::int32_t v : {-8388608, -1, 4194304}) {
    auto u = static_cast<std::uint32_t>(v);
    int24.push_back(static_cast<char>(u & 0xFF));
    int24.push_back(static_cast<char>((u >> 8) & 0xFF));
    int24.push_back(static_cast<char>((u >> 16) & 0xFF));
  }
  std::string int32;
  // 0x7FFFFF00 has 23 significant bits and fits a float exactly; INT32_MAX would round up to 1.0.
  for (std::int32_t v : {INT32_MIN, 1 << 30, 0x7FFFFF00}) put32(int32, static_cast<std::uint32_t>(v));
  std::string float32;
  // -1.5 lies outside the usual range and must come back as it is, without clamping.
  for (float v : {0.25f, -1.5f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(float32, bits);
  }
  struct Case {
    const char* name;
    Fmt fmt;
    std::string data;
    std::vector<float> expected;
  };
  // The 8-bit data is built with an explicit length because it begins with a zero byte, which
  // would otherwise end the string. In the 24 of 32 bits case the values are still scaled by the
  // stored 32 bits, so the same data and results serve as for plain 32-bit.
  const std::vector<Case> cases = {
      {"unsigned 8-bit", Fmt{.bits = 8}, std::string("\x00\x80\xff", 3), {-1.0f, 0.0f, 127.0f / 128}},
      {"16-bit", Fmt{}, pcm16({-32768, 0, 16384, 32767}), {-1.0f, 0.0f, 0.5f, 32767.0f / 32768}},
      {"24-bit", Fmt{.bits = 24}, int24, {-1.0f, -1.0f / 8388608, 0.5f}},
      {"32-bit", Fmt{.bits = 32}, int32, {-1.0f, 0.5f, 0x7FFFFF00 * 0x1p-31f}},
      {"float", Fmt{.tag = 3, .bits = 32}, float32, {0.25f, -1.5f}},
      {"extensible 24-bit", Fmt{.bits = 24, .extensible = true}, int24, {-1.0f, -1.0f / 8388608, 0.5f}},
      {"extensible 24 of 32 bits", Fmt{.bits = 32, .extensible = true, .valid_bits = 24}, int32,
       {-1.0f, 0.5f, 0x7FFFFF00 * 0x1p-31f}},
      {"extensible float", Fmt{.tag = 3, .bits = 32, .extensible = true}, float32, {0.25f, -1.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = read_wav_file(write(wav(c.fmt, c.data)));
    ASSERT_TRUE(samples.ok()) << samples.error().message();
    EXPECT_EQ(*samples, c.expected);
  }
}

TEST_F(WavFile, StereoAt44100IsAveragedScaledAndResampled) {
  // The extra 37 frames make the output length fractional: 44137 * 16000 / 44100 is about 16013.4,
  // so 16013 samples are expected.
  const std::size_t frames = 44100 + 37;
  std::vector<std::int16_t> interleaved;
  std::vector<float> mono;
  for (std::size_t i = 0; i < frames; ++i) {
    double phase = 2 * std::numbers::pi * 440 * static_cast<double>(i) / 44100;
    // The channels have opposite signs, so their mean is a sine of height 5000. Taking one channel
    // alone would peak at 16000 or 6000, and the peak check below would catch it.
    auto left = static_cast<std::int16_t>(std::lround(16000 * std::sin(phase)));
    auto right = static_cast<std::int16_t>(std::lround(-6000 * std::sin(phase)));
    interleaved.push_back(left);
    interleaved.push_back(right);
    // Follows scale, add, halve in float, because the result is later compared for exact equality.
    mono.push_back((left / 32768.0f + right / 32768.0f) / 2);
  }
  // An odd-sized chunk before the format (padded) must be skipped.
  std::string file = riff(chunk("LIST", "abc") + chunk("fmt ", fmt_body(Fmt{.channels = 2, .rate = 44100})) +
                          chunk("data", pcm16(interleaved)));
  auto samples = read_wav_file(write(file));
  ASSERT_TRUE(samples.ok()) << samples.error().message();
  EXPECT_EQ(samples->size(), static_cast<std::size_t>(std::round(frames * 16000.0 / 44100)));
  EXPECT_EQ(*samples, resample_buffer(mono, 44100, 16000));
  float peak = *std::max_element(samples->begin(), samples->end());
  EXPECT_NEAR(peak, 5000.0f / 32768, 0.005);
}

// Every sample format at rates from 1 kHz to 192 kHz, mono and stereo, read a
// piece at a time: the pieces are the whole file's samples, each at most a
// second of audio and a little more, so memory never grows with the file.
TEST_F(WavFile, PiecesOfEveryFormatAndRateAreTheWholeFile) {
  // A fixed seed gives the same noise on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  const testing_support::WavFormat formats[] = {testing_support::WavFormat::Pcm8, testing_support::WavFormat::Pcm16,
                                                testing_support::WavFormat::Pcm24, testing_support::WavFormat::Pcm32,
                                                testing_support::WavFormat::Float32};
  for (auto format : formats) {
    for (std::uint32_t rate : {1000u, 8000u, 11025u, 16000u, 44100u, 48000u, 192000u}) {
      for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format) << ", " << rate << " Hz, "
                                        << channels << " channels");
        // 2.3 s: several blocks of the file, the last one short.
        std::vector<float> interleaved(static_cast<std::size_t>(rate * 23 / 10) * channels);
        for (float& v : interleaved) v = level(random);
        const auto path = dir_ / "pieces.wav";
        testing_support::write_wav(path, interleaved, static_cast<int>(rate), channels, format);
        // The reference is the whole file as mono at its own rate, resampled in one call. A
        // difference from the stream then points to how blocks are joined, or how the end is
        // flushed or trimmed.
        auto mono = read_wav_mono(path);
        ASSERT_TRUE(mono.ok()) << mono.error();
        auto stream = WavStream::open(path);
        ASSERT_TRUE(stream.ok()) << stream.error().message();
        std::vector<float> pieces;
        std::size_t largest = 0;
        for (;;) {
          auto piece = stream->next();
          ASSERT_TRUE(piece.ok()) << piece.error().message();
          // An empty piece means the end; an error would have stopped the test above.
          if (piece->empty()) break;
          largest = std::max(largest, piece->size());
          pieces.insert(pieces.end(), piece->begin(), piece->end());
        }
        EXPECT_EQ(pieces, resample_buffer(mono->samples, rate, 16000));
        // One second of output is 16000 samples; the other 200 leave room for samples the
        // resampler held back from earlier blocks.
        EXPECT_LE(largest, 16000u + 200u);
      }
    }
  }
}

TEST_F(WavFile, OddChannelCountIsAveraged) {
  // Two frames of three channels: (3 + 6 + 9) / 3 is 6 and (300 + 0 + 0) / 3 is 100. Unequal
  // values in a frame show that each channel counts.
  auto samples = read_wav_file(write(wav(Fmt{.channels = 3}, pcm16({3, 6, 9, 300, 0, 0}))));
  ASSERT_TRUE(samples.ok()) << samples.error().message();
  EXPECT_THAT(*samples, ElementsAre(6.0f / 32768, 100.0f / 32768));
}

TEST_F(WavFile, RatesAtTheEdgesOfTheRangeAreRead) {
  for (std::uint32_t rate : {kMinWavRate, kMaxWavRate}) {
    // A tenth of a second at either limit: 100 frames at 1000 Hz and 76800 at 768000 Hz both
    // become 1600 samples. The limits themselves are accepted, while the error cases below use 999
    // and 768001.
    auto samples = read_wav_file(write(wav(Fmt{.rate = rate}, pcm16(std::vector<std::int16_t>(rate / 10, 100)))));
    ASSERT_TRUE(samples.ok()) << rate << ": " << samples.error().message();
    EXPECT_EQ(samples->size(), 1600u);
  }
}

TEST_F(WavFile, ReaderErrorsNameTheFile) {
  const std::string one_sample = pcm16({1});
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // Cases with a given block_align set it so that the intended check is the one that fails. The
  // cuts follow the layout: byte 30 lies 10 bytes into a format body that starts at 20, and byte
  // 54 leaves 10 data bytes after a 44-byte header. Six data bytes make one and a half stereo
  // 16-bit frames.
  const std::vector<Case> cases = {
      {"empty", "", "no RIFF tag found"},
      {"text", "hello, this is not audio", "no RIFF tag found"},
      {"other RIFF", "RIFF\x04\x00\x00\x00" "AVI ", "no WAVE tag found"},
      {"short RIFF", "RIFF\x04\x00", "no WAVE tag found"},
      {"no chunks", riff(""), "missing fmt chunk"},
      {"data before fmt", riff(chunk("data", one_sample) + chunk("fmt ", fmt_body(Fmt{}))), "missing fmt chunk"},
      {"no data", riff(chunk("fmt ", fmt_body(Fmt{}))), "missing data chunk"},
      {"zero channels", wav(Fmt{.channels = 0, .block_align = 0}, ""), "file contains zero channels"},
      {"rate 0", wav(Fmt{.rate = 0}, one_sample), "unsupported sample rate 0 Hz (expected 1000 to 768000 Hz)"},
      {"rate too low", wav(Fmt{.rate = 999}, one_sample), "unsupported sample rate 999 Hz"},
      {"rate too high", wav(Fmt{.rate = 768001}, one_sample), "unsupported sample rate 768001 Hz"},
      {"ADPCM", wav(Fmt{.tag = 2, .bits = 4, .block_align = 1}, one_sample), "unsupported format tag 0x0002"},
      {"12-bit", wav(Fmt{.bits = 12, .block_align = 2}, one_sample), "unsupported 12 bits per sample"},
      {"64-bit float", wav(Fmt{.tag = 3, .bits = 64}, std::string(8, '\0')), "unsupported 64 bits per sample"},
      {"more valid bits than stored", wav(Fmt{.bits = 16, .extensible = true, .valid_bits = 20}, one_sample),
       "unsupported 16 bits per sample"},
      {"block align", wav(Fmt{.channels = 2, .block_align = 2}, one_sample), "block align 2 does not match"},
      {"short fmt", riff(chunk("fmt ", fmt_body(Fmt{}).substr(0, 14)) + chunk("data", one_sample)),
       "fmt chunk is too short (14 bytes)"},
      {"cut in fmt", riff(chunk("fmt ", fmt_body(Fmt{}))).substr(0, 30), "unexpected end of file in fmt chunk"},
      {"truncated data", wav(Fmt{}, std::string(1000, '\0')).substr(0, 54),
       "data chunk is truncated (10 of 1000 bytes present)"},
      {"half a frame", wav(Fmt{.channels = 2}, std::string(6, '\0')), "data chunk length 6 is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write(c.bytes);
    auto samples = read_wav_file(path);
    ASSERT_FALSE(samples.ok());
    EXPECT_EQ(samples.error().kind(), ErrorKind::Audio);
    // The path must come straight after "audio: ", then the reason. The texts are beginnings, so a
    // case may leave out the tail of a long message.
    EXPECT_THAT(samples.error().message(), StartsWith("audio: " + path.string() + ": " + c.text));
  }
}

TEST_F(WavFile, UnreadablePaths) {
  auto missing = read_wav_file(dir_ / "missing.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "audio: " + (dir_ / "missing.wav").string() + ": No such file or directory");
  // A directory can be opened for reading on Linux, so this one is turned away by the file type
  // check and not by the open.
  auto directory = read_wav_file(dir_.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(directory.error().message(), HasSubstr("not a regular file"));
}

// Random bytes and damaged copies of a good file: the reader either reads
// them or names the file with a reason; it never crashes or hangs.
TEST_F(WavFile, RandomAndDamagedInputNeverCrashes) {
  std::mt19937 rng(20240611);
  std::vector<std::string> seeds = {
      wav(Fmt{.channels = 2, .rate = 44100}, pcm16(std::vector<std::int16_t>(64, 1000))),
      wav(Fmt{.tag = 3, .bits = 32, .extensible = true}, std::string(64, '\x3f')),
      wav(Fmt{.rate = 8000, .bits = 24}, std::string(96, '\x10')),
  };
  auto path = dir_ / "fuzz.wav";
  int read_ok = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    if (i % 3 == 0) {
      bytes.resize(std::uniform_int_distribution<std::size_t>(0, 120)(rng));
      for (char& b : bytes) b = static_cast<char>(rng());
      // Half of them get a plausible start, so the chunk walk is reached.
      if (i % 2 == 0 && bytes.size() >= 12) std::memcpy(bytes.data(), "RIFF\0\0\0\0WAVE", 12);
    } else {
      bytes = seeds[static_cast<std::size_t>(i) % seeds.size()];
      int flips = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int f = 0; f < flips; ++f) {
        // The seeds are all longer than 61 bytes, the shortest being 132, so the index stays in
        // range. This holds because the flips come before the cut below. Offsets up to 60 fall
        // mostly in the headers, where a changed byte alters how the file is parsed.
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, 60)(rng);
        bytes[at] = static_cast<char>(rng());
      }
      if (rng() % 4 == 0) bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(rng));
    }
    write_file(path, bytes);
    auto samples = read_wav_file(path);
    if (samples.ok()) {
      ++read_ok;
      // The lowest accepted rate, 1000 Hz, turns one frame into 16 output samples, and a frame
      // takes at least one byte. More output than that would mean samples not backed by the file.
      EXPECT_LE(samples->size(), 16u * bytes.size()) << i;
    } else {
      ASSERT_EQ(samples.error().kind(), ErrorKind::Audio) << i;
      ASSERT_THAT(samples.error().message(), StartsWith("audio: " + path.string() + ": ")) << i;
    }
  }
  // Guards against a run in which every input was refused and the length check above was not
  // reached.
  EXPECT_GT(read_ok, 0);
}

}  // namespace
}  // namespace core::audio
