// The real ALSA capture path against a capture device made of a FIFO (see
// alsa-fifo-device.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <numbers>

#include "core/audio.h"
#include "tests/support/alsa-fifo-device.h"
#include "tests/support/test-support.h"

namespace core::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::FifoWriter;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint32_t kRate = testing_support::kFifoDeviceRate;

// The directory, FIFO and ALSA configuration are built once and shared by the tests through static
// members. Each test opens its own FifoWriter, since a capture open needs a writer at the other
// end.
class AlsaCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fifo_ = new std::filesystem::path(*dir_ / "capture.fifo");
    if (::mkfifo(fifo_->c_str(), 0600) != 0) testing_support::skip("cannot create a FIFO for the test device");
    auto conf = *dir_ / "asound.conf";
    // The broken PCM names an input file that is not created, so opening it fails; its hint lets
    // the name listing offer it, which gives can_capture something to reject. The last line
    // replaces ALSA's default with an alias of the FIFO device.
    write_file(conf, testing_support::alsa_fifo_device("quorvane_test", *fifo_) +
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
    // Reverse of the set-up order: the environment setting goes before the directory that holds
    // the file it names.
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
    // Computed from the rounded integers, not from `s`, so that it can match captured samples
    // exactly. At left 16000 and right 8000 the mean is 0.3662; a path that took one channel alone
    // would give 0.4883 or 0.2441.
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
  // The second case reaches the same FIFO through the default alias, but the description must show
  // `default` and not the device behind it.
  for (const Case& c : {Case{"quorvane_test", "mic `quorvane_test` 48000 Hz x2 I16"},
                        Case{std::nullopt, "mic `default` 48000 Hz x2 I16"}}) {
    SCOPED_TRACE(c.description);
    FifoWriter writer(*fifo_);
    ASSERT_TRUE(writer.ready()) << "cannot open the FIFO or give it 1 MiB";
    std::vector<float> mono;
    // One second is 48000 frames of 4 bytes, 192000 bytes in all. That fits in the enlarged FIFO,
    // so the write can finish before capture starts.
    ASSERT_TRUE(writer.write_all(known_audio(mono)));

    auto handle = start_source(AudioSource::Microphone{c.device});
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    EXPECT_EQ(handle->description, c.description);

    // Every output whose filter taps lie inside the known second.
    Resampler resampler = new_resampler(kRate, 16000);
    // Resampled in one call over the whole second. The exact comparison at the end therefore
    // requires that splitting the audio into periods changes no value.
    std::vector<float> expected = resample(resampler, mono);
    std::vector<float> received;
    // Takes only frames that lie wholly inside `expected`. If that held 15990 samples, the loop
    // would stop after 49 frames, at 15680, and leave the rest to be drained after the stop.
    while (received.size() + 320 <= expected.size()) {
      auto message = handle->messages.recv_timeout(5s);
      ASSERT_TRUE(message) << "after " << received.size() << " samples";
      ASSERT_NE(message->samples(), nullptr);
      EXPECT_EQ(message->samples()->samples.size(), 320u);
      received.insert(received.end(), message->samples()->samples.begin(), message->samples()->samples.end());
    }

    request_stop(*handle);
    // Gives the device more to read while the remaining known samples drain; the loop below runs
    // until the channel closes.
    writer.start_feeding(FifoWriter::Sound::Silence);
    while (auto message = handle->messages.recv()) {
      ASSERT_NE(message->samples(), nullptr);
      received.insert(received.end(), message->samples()->samples.begin(), message->samples()->samples.end());
    }
    writer.stop_feeding();
    // What was captured before the stop reached the consumer in order.
    ASSERT_GE(received.size(), expected.size());
    // Cuts off what followed the known second, such as the silence, before comparing.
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

  // This name is in the configuration, yet the error must read like that for an unknown one, in
  // line with can_capture leaving such a device off the list.
  auto broken = start_source(AudioSource::Microphone{"quorvane_broken"});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "audio: input device `quorvane_broken` not found");
}

}  // namespace
}  // namespace core::audio
