// The real ALSA capture path against a capture device made of a file: ALSA's
// file plugin reads raw 48 kHz stereo S16 frames from a FIFO the test fills,
// over a null slave. The FIFO also paces the device: once it is empty the
// device waits for more, like a microphone waits for sound.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "core/audio.h"
#include "tests/support/test-support.h"

namespace core::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint32_t kRate = 48000;

// Writes into the FIFO without ever blocking. After the known audio it can
// keep adding silence, which is what lets a stream that waits on the FIFO
// see that it is being closed.
class FifoWriter {
 public:
  explicit FifoWriter(const std::filesystem::path& path) {
    // Read-write, so the FIFO has a writer before ALSA opens it and never
    // reports end of file.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) big_enough_ = ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
  }
  ~FifoWriter() {
    stop_silence();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return fd_ >= 0 && big_enough_; }

  bool write_all(const std::vector<std::int16_t>& samples) {
    auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    while (left > 0) {
      ssize_t n = ::write(fd_, bytes, left);
      if (n <= 0) return false;
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void start_silence() {
    silence_ = std::thread([this] {
      std::vector<char> zeros(480 * 4, 0);
      while (!done_.load()) {
        [[maybe_unused]] ssize_t n = ::write(fd_, zeros.data(), zeros.size());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void stop_silence() {
    done_ = true;
    if (silence_.joinable()) silence_.join();
  }

 private:
  int fd_ = -1;
  bool big_enough_ = false;
  std::atomic<bool> done_{false};
  std::thread silence_;
};

class AlsaCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fifo_ = new std::filesystem::path(*dir_ / "capture.fifo");
    if (::mkfifo(fifo_->c_str(), 0600) != 0) testing_support::skip("cannot create a FIFO for the test device");
    auto conf = *dir_ / "asound.conf";
    write_file(conf, "pcm.quorvane_test {\n"
                     "  type file\n"
                     "  slave.pcm { type null }\n"
                     "  file \"/dev/null\"\n"
                     "  infile \"" + fifo_->string() + "\"\n"
                     "  hint { show on description \"Quorvane test input\" }\n"
                     "}\n"
                     "pcm.quorvane_broken {\n"
                     "  type file\n"
                     "  slave.pcm { type null }\n"
                     "  file \"/dev/null\"\n"
                     "  infile \"" + (*dir_ / "missing.raw").string() + "\"\n"
                     "  hint.description \"Input whose file is missing\"\n"
                     "}\n"
                     "pcm.!default \"quorvane_test\"\n");
    // Before the first ALSA call of the process; ALSA reads only this file.
    env_ = new ScopedEnv("ALSA_CONFIG_PATH", conf.c_str());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete fifo_;
    delete dir_;
  }

  static TempDir* dir_;
  static std::filesystem::path* fifo_;
  static ScopedEnv* env_;
};
TempDir* AlsaCapture::dir_ = nullptr;
std::filesystem::path* AlsaCapture::fifo_ = nullptr;
ScopedEnv* AlsaCapture::env_ = nullptr;

// One second of a 440 Hz tone, louder on the left, as interleaved S16.
std::vector<std::int16_t> known_audio(std::vector<float>& mono) {
  std::vector<std::int16_t> interleaved;
  for (std::uint32_t i = 0; i < kRate; ++i) {
    double s = std::sin(2 * std::numbers::pi * 440 * i / kRate);
    auto left = static_cast<std::int16_t>(std::lround(16000 * s));
    auto right = static_cast<std::int16_t>(std::lround(8000 * s));
    interleaved.push_back(left);
    interleaved.push_back(right);
    mono.push_back((left / 32768.0f + right / 32768.0f) / 2);
  }
  return interleaved;
}

TEST_F(AlsaCapture, ListsTheConfiguredInputs) {
  // Listing opens each device once, and opening the FIFO waits for a writer.
  FifoWriter writer(*fifo_);
  ASSERT_TRUE(writer.ready());
  auto names = list_input_devices();
  ASSERT_TRUE(names.ok()) << names.error().message();
  // Only what can record: not the input whose file is missing.
  EXPECT_THAT(*names, ElementsAre("quorvane_test"));
}

TEST_F(AlsaCapture, CapturesKnownAudioAndDrainsAtStop) {
  struct Case {
    std::optional<std::string> device;
    std::string description;
  };
  for (const Case& c : {Case{"quorvane_test", "mic `quorvane_test` 48000 Hz x2 I16"},
                        Case{std::nullopt, "mic `default` 48000 Hz x2 I16"}}) {
    SCOPED_TRACE(c.description);
    FifoWriter writer(*fifo_);
    ASSERT_TRUE(writer.ready()) << "cannot open the FIFO or give it 1 MiB";
    std::vector<float> mono;
    ASSERT_TRUE(writer.write_all(known_audio(mono)));

    auto handle = start_source(AudioSource::Microphone{c.device});
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    EXPECT_EQ(handle->description, c.description);

    // Every output whose filter taps lie inside the known second.
    Resampler resampler = new_resampler(kRate, 16000);
    std::vector<float> expected = resample(resampler, mono);
    std::vector<float> received;
    while (received.size() + 320 <= expected.size()) {
      auto message = handle->messages.recv_timeout(5s);
      ASSERT_TRUE(message) << "after " << received.size() << " samples";
      ASSERT_NE(message->samples(), nullptr);
      EXPECT_EQ(message->samples()->samples.size(), 320u);
      received.insert(received.end(), message->samples()->samples.begin(), message->samples()->samples.end());
    }

    request_stop(*handle);
    writer.start_silence();
    while (auto message = handle->messages.recv()) {
      ASSERT_NE(message->samples(), nullptr);
      received.insert(received.end(), message->samples()->samples.begin(), message->samples()->samples.end());
    }
    writer.stop_silence();
    // What was captured before the stop reached the consumer in order.
    ASSERT_GE(received.size(), expected.size());
    received.resize(expected.size());
    EXPECT_EQ(received, expected);
  }
}

TEST_F(AlsaCapture, UnknownOrBrokenDevices) {
  FifoWriter writer(*fifo_);
  ASSERT_TRUE(writer.ready());
  auto unknown = start_source(AudioSource::Microphone{"nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "audio: input device `nope` not found");

  auto broken = start_source(AudioSource::Microphone{"quorvane_broken"});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "audio: input device `quorvane_broken` not found");
}

}  // namespace
}  // namespace core::audio
