#include "core/audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tests/support/test-support.h"
#include "tests/support/thread-gate.h"

namespace core::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::Eq;
using testing_support::TempDir;
using testing_support::write_file;
using Clock = std::chrono::steady_clock;

// A 16 kHz mono 16-bit file with every sample at `value`.
void write_constant_wav(const std::filesystem::path& path, std::size_t samples, std::int16_t value) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string data;
  for (std::size_t i = 0; i < samples; ++i) le(data, static_cast<std::uint16_t>(value), 2);
  std::string out = "RIFF";
  le(out, static_cast<std::uint32_t>(36 + data.size()), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, 16000, 4);
  le(out, 32000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, static_cast<std::uint32_t>(data.size()), 4);
  write_file(path, out + data);
}

struct Received {
  std::vector<std::vector<float>> frames;
  std::vector<Clock::duration> arrivals;  // since `start`
  std::vector<float> joined() const {
    std::vector<float> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

// Reads until the channel closes; arrivals count from `start`.
Received read_all(AudioHandle& handle, Clock::time_point start = Clock::now()) {
  Received got;
  while (auto message = handle.messages.recv()) {
    const auto* samples = message->samples();
    EXPECT_NE(samples, nullptr) << "a feeder sends no errors";
    if (!samples) continue;
    got.frames.push_back(samples->samples);
    got.arrivals.push_back(Clock::now() - start);
  }
  return got;
}

std::shared_ptr<const std::vector<float>> ramp(std::size_t n) {
  auto samples = std::make_shared<std::vector<float>>(n);
  for (std::size_t i = 0; i < n; ++i) (*samples)[i] = static_cast<float>(i) / static_cast<float>(n);
  return samples;
}

TEST(Rms, Values) {
  EXPECT_EQ(rms({}), 0.0f);
  EXPECT_EQ(rms(std::vector<float>{1, -1}), 1.0f);
  EXPECT_EQ(rms(std::vector<float>{0.5f}), 0.5f);
  EXPECT_FLOAT_EQ(rms(std::vector<float>{3, 4}), std::sqrt(12.5f));
}

TEST(WavSource, JoinsFilesWithSilenceBetween) {
  TempDir dir;
  write_constant_wav(dir / "a.wav", 1600, 16384);
  write_constant_wav(dir / "b.wav", 3360, -8192);
  auto handle = start_source(AudioSource::Wav{{dir / "a.wav", dir / "b.wav"}, 0.0f, 500});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(handle->description,
            "wav " + (dir / "a.wav").string() + " + " + (dir / "b.wav").string() + " (0.8 s, speed 0)");

  Received got = read_all(*handle);
  ASSERT_EQ(got.frames.size(), 41u);
  for (std::size_t i = 0; i + 1 < got.frames.size(); ++i) EXPECT_EQ(got.frames[i].size(), kFrameLength);
  EXPECT_EQ(got.frames.back().size(), 160u);
  std::vector<float> all = got.joined();
  ASSERT_EQ(all.size(), 1600u + 8000u + 3360u);
  EXPECT_THAT(std::vector<float>(all.begin(), all.begin() + 1600), Each(Eq(0.5f)));
  EXPECT_THAT(std::vector<float>(all.begin() + 1600, all.begin() + 9600), Each(Eq(0.0f)));
  EXPECT_THAT(std::vector<float>(all.begin() + 9600, all.end()), Each(Eq(-0.25f)));
}

TEST(WavSource, ReadErrorStartsNothing) {
  TempDir dir;
  write_constant_wav(dir / "a.wav", 1600, 1);
  write_file(dir / "b.wav", "not a wav");
  auto handle = start_source(AudioSource::Wav{{dir / "a.wav", dir / "b.wav"}});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error(), CoreError::audio((dir / "b.wav").string() + ": no RIFF tag found"));
}

TEST(WavSource, NoPathsIsAnEmptyStream) {
  auto handle = start_source(AudioSource::Wav{{}, 1.0f, 0});
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->description, "wav  (0.0 s, speed 1)");
  EXPECT_TRUE(read_all(*handle).frames.empty());
}

TEST(Feeder, DescriptionsAndContent) {
  auto samples = ramp(1000);
  auto handle = start_source(AudioSource::Samples{samples, 0.0f});
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->description, "samples");
  EXPECT_EQ(read_all(*handle).joined(), *samples);
}

// A source whose thread cannot start (a task limit reached) says so, apart
// from a fault of its device or file.
TEST(Feeder, AThreadThatCannotStartIsNoAudioFault) {
  // This thread and those it starts go through the gate from here on.
  static auto* gate = new testing_support::ThreadGate();
  if (!gate->enter_here()) GTEST_SKIP() << "the kernel refused the seccomp filter";
  gate->close();
  auto handle = start_source(AudioSource::Samples{ramp(1000), 0.0f});
  gate->open();
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().kind(), ErrorKind::Thread);
  EXPECT_EQ(handle.error().message(), "could not start a thread: Resource temporarily unavailable");
}

// Frame k is due k x 20 ms / speed after the feeder starts, which is after
// the call: no frame may come earlier, however the machine runs. A busy
// machine only makes frames late, so the one upper bound leaves half the run
// again, and still fails a feeder that ignores its speed or halves it.
TEST(Feeder, PacesFramesBySpeed) {
  constexpr auto kFrame = 20ms;
  for (const float speed : {1.0f, 2.0f}) {
    SCOPED_TRACE(speed);
    const auto paced = [&](std::size_t frames) {
      return std::chrono::duration_cast<Clock::duration>(kFrame * static_cast<double>(frames) / speed);
    };
    const auto before = Clock::now();
    auto handle = start_source(AudioSource::Samples{ramp(16000), speed});
    ASSERT_TRUE(handle.ok());
    Received got = read_all(*handle, before);
    ASSERT_EQ(got.frames.size(), 50u);
    for (std::size_t k = 1; k < got.arrivals.size(); ++k) {
      EXPECT_GE(got.arrivals[k], paced(k) - 1ms) << "frame " << k << " came early";
    }
    EXPECT_LT(got.arrivals.back(), paced(49) * 3 / 2);
  }
}

TEST(Feeder, UnpacedFeederWaitsForTheReaderAndStops) {
  for (float speed : {0.0f, -1.0f, std::nanf("")}) {
    SCOPED_TRACE(speed);
    auto handle = start_source(AudioSource::Samples{ramp(320 * 100), speed});
    ASSERT_TRUE(handle.ok());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(handle->messages.pending(), 64u);
    request_stop(*handle);
    // One 50 ms slice to notice the flag; then the channel closes with no
    // further frame.
    std::this_thread::sleep_for(150ms);
    std::size_t queued = 0;
    while (handle->messages.try_recv()) ++queued;
    EXPECT_EQ(queued, 64u);
    EXPECT_TRUE(handle->messages.closed());
  }
}

TEST(Feeder, DestroyingTheHandleEndsTheThreadWithoutAReader) {
  for (float speed : {1.0f, 0.0f, 1e-30f}) {
    SCOPED_TRACE(speed);
    auto handle = start_source(AudioSource::Samples{ramp(16000 * 10), speed});
    ASSERT_TRUE(handle.ok());
    std::this_thread::sleep_for(30ms);
    auto start = Clock::now();
    {
      AudioHandle gone = std::move(*handle);
    }
    EXPECT_LT(Clock::now() - start, 150ms);
  }
}

}  // namespace
}  // namespace core::audio
