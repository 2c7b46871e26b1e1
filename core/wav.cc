/*
 * Reads WAV files block by block as mono float samples, and on request turns them into a stream at
 * kOutputRate. WavReader::open checks the headers and leaves the file at the first sample;
 * read_block then reads, converts and averages one block at a time. WavStream feeds those blocks
 * to a resampler and trims the result to the expected length. The two whole-file functions loop
 * over these layers until an empty span marks the end. Returned spans point into buffers of the
 * reader or stream, so use them before the next call.
 */
#include "core/wav.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <algorithm>
#include <cmath>
#include <system_error>

namespace core::audio {

namespace {

constexpr std::string_view kTooLarge = "file is too large to read into memory";
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Bytes 2..15 shared by the extensible sub-format GUIDs of PCM and float.
constexpr std::array<unsigned char, 14> kSubformatTail = {
    0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Built from single bytes, so neither the host's byte order nor the alignment of p matters.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened to unsigned before shifting; as an int, a top byte of 0x80 or more would
  // reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string system_text(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// Reads exactly `size` bytes; false at the end of the file or on an error.
bool read_exact(std::FILE* file, void* buffer, std::size_t size) {
  return std::fread(buffer, 1, size, file) == size;
}

// block_align is the frame size the file claims. parse_fmt accepts it if it equals channels times
// bytes per sample, so later code can compute the frame size from the format alone.
struct FmtChunk {
  WavFormat format;
  std::uint16_t block_align = 0;
};

// size is the length the chunk declares, while data is the caller's 40-byte buffer, zero-filled
// past a shorter chunk. Reads must stay within those 40 bytes.
Result<FmtChunk, std::string> parse_fmt(const unsigned char* data, std::uint32_t size) {
  if (size < 16) return err(fmt::format("fmt chunk is too short ({} bytes)", size));
  std::uint16_t tag = le16(data);
  FmtChunk chunk;
  chunk.format.channels = le16(data + 2);
  chunk.format.sample_rate = le32(data + 4);
  chunk.block_align = le16(data + 12);
  chunk.format.bits_per_sample = le16(data + 14);
  std::uint16_t valid_bits = chunk.format.bits_per_sample;

  // The extensible form keeps the real tag at byte 24. It replaces the outer one, so the checks
  // below serve both forms.
  if (tag == kFormatExtensible) {
    if (size < 40 || le16(data + 16) < 22) return err(std::string("extensible fmt chunk is too short"));
    valid_bits = le16(data + 18);
    if (std::memcmp(data + 26, kSubformatTail.data(), kSubformatTail.size()) != 0) {
      return err(std::string("unsupported extensible sub-format"));
    }
    tag = le16(data + 24);
  }
  if (tag != kFormatPcm && tag != kFormatFloat) {
    return err(fmt::format("unsupported format tag {:#06x} (integer PCM and IEEE float only)", tag));
  }
  chunk.format.is_float = tag == kFormatFloat;

  const WavFormat& f = chunk.format;
  // Must be refused here: zero channels with block align 0 would pass the comparison below, and
  // open would then divide by a frame size of zero.
  if (f.channels == 0) return err(std::string("file contains zero channels"));
  if (f.sample_rate < kMinWavRate || f.sample_rate > kMaxWavRate) {
    return err(fmt::format("unsupported sample rate {} Hz (expected {} to {} Hz)", f.sample_rate,
                           kMinWavRate, kMaxWavRate));
  }
  bool bits_ok = f.is_float ? f.bits_per_sample == 32
                            : (f.bits_per_sample == 8 || f.bits_per_sample == 16 ||
                               f.bits_per_sample == 24 || f.bits_per_sample == 32);
  // Fewer valid bits than stored are accepted, such as 24 in 32; more, such as 20 in 16, are not.
  if (!bits_ok || valid_bits == 0 || valid_bits > f.bits_per_sample) {
    return err(fmt::format("unsupported {} bits per sample for {}", f.bits_per_sample,
                           f.is_float ? "float samples" : "integer samples"));
  }
  // Worked out in 32 bits so that it cannot wrap: 40000 channels of 16 bits need 80000 bytes,
  // which no 16-bit block align can equal.
  std::uint32_t frame_bytes = static_cast<std::uint32_t>(f.channels) * (f.bits_per_sample / 8);
  if (chunk.block_align != frame_bytes) {
    return err(fmt::format("block align {} does not match {} channels of {} bits", chunk.block_align,
                           f.channels, f.bits_per_sample));
  }
  return chunk;
}

// Integer samples scaled by 2^-(bits - 1); 8-bit data is unsigned.
void convert(const unsigned char* in, std::size_t count, const WavFormat& f, float* out) {
  // Float data takes case 0. There is no default because parse_fmt lets through just the four
  // integer sizes below.
  switch (f.is_float ? 0 : f.bits_per_sample) {
    case 0:
      // Copied as it stands, so values beyond -1 to 1 pass through.
      std::memcpy(out, in, count * sizeof(float));
      break;
    case 8:
      // Byte 0 gives -1, 128 gives 0 and 255 gives 127/128.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(int{in[i]} - 128) * 0x1p-7f;
      break;
    case 16:
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(static_cast<std::int16_t>(le16(in + 2 * i))) * 0x1p-15f;
      }
      break;
    case 24:
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = in + 3 * i;
        // The three bytes go into the top of a 32-bit word and are shifted back down, which
        // repeats the sign bit: FF FF FF becomes 0xFFFFFF00 and then -1. Placed in the low bytes
        // directly, it would read as 16777215.
        std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                   static_cast<std::uint32_t>(p[1]) << 16 |
                                                   static_cast<std::uint32_t>(p[2]) << 24) >>
                         8;
        out[i] = static_cast<float>(v) * 0x1p-23f;
      }
      break;
    case 32:
      for (std::size_t i = 0; i < count; ++i) {
        // A float holds 24 significant bits, so large values are rounded; the highest one becomes
        // 1.0.
        out[i] = static_cast<float>(static_cast<std::int32_t>(le32(in + 4 * i))) * 0x1p-31f;
      }
      break;
  }
}

}  // namespace

// Errors here are bare reasons without the path; WavStream::open adds it.
Result<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  WavReader reader;
  reader.file_.reset(std::fopen(path.c_str(), "rb"));
  std::FILE* file = reader.file_.get();
  if (!file) return err(system_text(errno));
  struct stat st {};
  // Asks about the open stream, so type and size belong to the file being read. A directory may
  // get past fopen and is refused below.
  if (fstat(fileno(file), &st) != 0) return err(system_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

  unsigned char riff[12];
  // A short read is sorted out by the next two checks: under 4 bytes there is no RIFF tag, under
  // 12 no WAVE tag.
  std::size_t got = std::fread(riff, 1, sizeof riff, file);
  if (got < 4 || std::memcmp(riff, "RIFF", 4) != 0) return err(std::string("no RIFF tag found"));
  if (got < 12 || std::memcmp(riff + 8, "WAVE", 4) != 0) return err(std::string("no WAVE tag found"));

  std::uint64_t offset = 12;
  std::optional<FmtChunk> format;
  // Walks the chunks in file order until "data". Seeking beyond the end succeeds, so an oversized
  // chunk shows up as a failed header read on the next turn, which also ends the loop.
  for (;;) {
    unsigned char header[8];
    if (!read_exact(file, header, sizeof header)) {
      return err(std::string(format ? "missing data chunk" : "missing fmt chunk"));
    }
    offset += 8;
    const std::uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (format) return err(std::string("more than one fmt chunk"));
      // The fields we read sit in the first 40 bytes; the rest is skipped.
      unsigned char body[40] = {};
      std::uint32_t keep = std::min<std::uint32_t>(size, sizeof body);
      if (!read_exact(file, body, keep)) return err(std::string("unexpected end of file in fmt chunk"));
      auto parsed = parse_fmt(body, size);
      if (!parsed) return err(std::move(parsed).error());
      format = *parsed;
      offset += keep;
      // Chunks start on even offsets, so an odd size has a pad byte: a size of 43 keeps 40 and
      // skips 3 + 1.
      std::uint64_t skip = static_cast<std::uint64_t>(size - keep) + (size & 1u);
      if (skip > 0 && fseeko(file, static_cast<off_t>(skip), SEEK_CUR) != 0) return err(system_text(errno));
      offset += skip;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!format) return err(std::string("missing fmt chunk"));
      const WavFormat& f = format->format;
      const std::uint64_t frame_bytes = static_cast<std::uint64_t>(f.channels) * (f.bits_per_sample / 8);
      // Compared before subtracting, because the unsigned difference would wrap to a huge number.
      const std::uint64_t available = file_size > offset ? file_size - offset : 0;
      if (size > available) {
        return err(fmt::format("data chunk is truncated ({} of {} bytes present)", available, size));
      }
      // With whole frames guaranteed, read_block can count in frames and has no partial one to
      // handle.
      if (size % frame_bytes != 0) {
        return err(fmt::format("data chunk length {} is not a whole number of {}-byte frames", size,
                               frame_bytes));
      }
      reader.format_ = f;
      reader.frames_ = reader.left_ = size / frame_bytes;
      // A block is about 64 KiB but at most one second: 16-bit stereo has 4-byte frames, so 16384
      // of them, cut to 8000 at 8000 Hz. The minimum of 1 matters because read_block divides by
      // it.
      reader.block_frames_ = std::max<std::size_t>(
          1, std::min<std::size_t>((std::size_t{1} << 16) / frame_bytes, f.sample_rate));
      reader.raw_.resize(reader.block_frames_ * frame_bytes);
      reader.interleaved_.resize(reader.block_frames_ * f.channels);
      return reader;
    } else {
      std::uint64_t skip = static_cast<std::uint64_t>(size) + (size & 1u);
      if (fseeko(file, static_cast<off_t>(skip), SEEK_CUR) != 0) return err(system_text(errno));
      offset += skip;
    }
  }
}

// Returns the next block as mono, or an empty span once the announced frames are used up. left_
// drops after a complete read, so a failed one does not count as progress.
Result<std::span<const float>, std::string> WavReader::read_block() {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames_, left_));
  if (n == 0) return std::span<const float>();
  // Exact, since open sized raw_ as block_frames_ times the frame size.
  const std::size_t frame_bytes = raw_.size() / block_frames_;
  if (!read_exact(file_.get(), raw_.data(), n * frame_bytes)) {
    return err(std::ferror(file_.get()) ? system_text(errno) : std::string("unexpected end of file in data chunk"));
  }
  left_ -= n;
  const std::size_t count = n * format_.channels;
  convert(raw_.data(), count, format_, interleaved_.data());
  // Mono data needs no averaging and is returned straight from the conversion buffer.
  if (format_.channels == 1) return std::span<const float>(interleaved_.data(), count);
  mono_ = average_channels({interleaved_.data(), count}, format_.channels);
  return std::span<const float>(mono_);
}

// Members are initialised in their declared order, so reader_ must be declared before resampler_
// and limit_, which read from it; the parameter has been moved from by then. limit_ is the output
// length rounded to the nearest sample: 44137 frames at 44100 Hz give 16013.
WavStream::WavStream(std::string path, WavReader reader)
    : path_(std::move(path)),
      reader_(std::move(reader)),
      resampler_(new_resampler(reader_.format().sample_rate, kOutputRate)),
      limit_(static_cast<std::uint64_t>(
          std::round(static_cast<double>(reader_.frames()) * kOutputRate / reader_.format().sample_rate))) {}

CoreResult<WavStream> WavStream::open(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return err(CoreError::audio(fmt::format("{}: {}", path.string(), reader.error())));
  return WavStream(path.string(), std::move(reader).value());
}

// An empty span means the end, so a block that yields no output must not be returned; the loop
// reads on until there is something to give. After the end, further calls return empty again.
CoreResult<std::span<const float>> WavStream::next() {
  while (!ended_) {
    auto block = reader_.read_block();
    if (!block) return err(CoreError::audio(fmt::format("{}: {}", path_, block.error())));
    if (block->empty()) {
      ended_ = true;
      // Runs once, after the last block, to bring out the samples the resampler still holds.
      piece_ = flush(resampler_);
    } else {
      piece_ = resample(resampler_, *block);
    }
    // Cuts what would exceed limit_. The subtraction cannot wrap, because given_ grows by no more
    // than the room left.
    piece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), limit_ - given_)));
    given_ += piece_.size();
    if (!piece_.empty()) return std::span<const float>(piece_);
  }
  return std::span<const float>();
}

// Keeps the file's own rate, unlike read_wav_file, and its errors carry no path.
Result<WavData, std::string> read_wav_mono(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return err(std::move(reader).error());
  WavData data;
  data.format = reader->format();
  // Both the reserve and the inserts may run out of memory, which is reported as an error instead
  // of an exception.
  try {
    data.samples.reserve(reader->frames());
    for (;;) {
      auto block = reader->read_block();
      if (!block) return err(std::move(block).error());
      if (block->empty()) return data;
      data.samples.insert(data.samples.end(), block->begin(), block->end());
    }
  } catch (const std::bad_alloc&) {
    return err(std::string(kTooLarge));
  }
}

// Gathers the stream's pieces into one vector. Stream errors already name the file, so the path is
// added just to the out-of-memory text.
CoreResult<std::vector<float>> read_wav_file(const std::filesystem::path& path) {
  auto stream = WavStream::open(path);
  if (!stream) return err(std::move(stream).error());
  std::vector<float> samples;
  try {
    for (;;) {
      auto piece = stream->next();
      if (!piece) return err(std::move(piece).error());
      if (piece->empty()) return samples;
      samples.insert(samples.end(), piece->begin(), piece->end());
    }
  } catch (const std::bad_alloc&) {
    return err(CoreError::audio(fmt::format("{}: {}", path.string(), kTooLarge)));
  }
}

}  // namespace core::audio
