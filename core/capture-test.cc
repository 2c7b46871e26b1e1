/*
 * Runs the microphone thread against an in-memory capture facility, so that each test decides what
 * the device offers, which opens fail and when audio or stream errors arrive. FakeHost, its
 * devices and the test share one FakeState under one mutex. Building a stream stores the callbacks
 * it was given in a StreamProbe, and the test calls them as a device would. Results come back
 * through the handle's message channel and a process-wide log recorder. Devices have to be added
 * before the microphone is started.
 */
#include "core/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace core::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;
using Clock = std::chrono::steady_clock;

// ---- A capture facility driven by the test ----

// What the test sees of one built stream; the test thread plays the
// facility's callback thread.
struct StreamProbe {
  StreamConfig config;
  // The probe owns the callbacks and FakeState keeps the probe, so a test can still call them
  // after the stream has been destroyed. That is how stale errors and late chunks are produced.
  DataCallback data;
  ErrorCallback error;
  // Set by ~FakeStream on whichever thread destroys the stream; atomic because tests poll it
  // without the mutex.
  std::atomic<bool> destroyed{false};
  Clock::time_point built = Clock::now();

  // Runs the data callback on the calling thread. The span only refers to `block`, so the callback
  // has to be done with the samples when it returns; on_input_data() converts them into a vector
  // of its own.
  template <class T>
  void deliver(const std::vector<T>& block) {
    data(InputData(std::span<const T>(block)));
  }
};

// Owned jointly by the host and its devices, so it outlives whichever goes first. `changed` is
// signalled when a stream is added.
struct FakeState {
  std::mutex mutex;
  std::condition_variable changed;
  struct Device {
    std::string name;
    // One per open; the last one stays.
    std::deque<Result<StreamConfig, std::string>> configs;
    std::optional<std::string> play_error;
  };
  std::vector<Device> devices;
  // Compared by name in default_input_device(); empty means that there is no default.
  std::optional<std::string> default_device;
  std::optional<std::string> enumeration_error;
  // One per build; an empty entry (or none left) builds the stream.
  std::deque<std::optional<std::string>> build_results;
  // Runs before a configuration is handed out (the open deadline test blocks here).
  std::function<void()> before_config;
  // In build order, with entries only ever appended, so index n stays the n-th build. Failed
  // builds add no entry.
  std::vector<std::shared_ptr<StreamProbe>> streams;
};

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<StreamProbe> probe, std::optional<std::string> play_error)
      : probe_(std::move(probe)), play_error_(std::move(play_error)) {}
  ~FakeStream() override { probe_->destroyed = true; }
  Result<void, std::string> play() override {
    if (play_error_) return err(*play_error_);
    return {};
  }

 private:
  std::shared_ptr<StreamProbe> probe_;
  std::optional<std::string> play_error_;
};

class FakeDevice final : public CaptureDevice {
 public:
  // Holds an index and not a reference, since `devices` may reallocate when one is added. The
  // index stays valid because devices are appended and not removed.
  FakeDevice(std::shared_ptr<FakeState> state, std::size_t index) : state_(std::move(state)), index_(index) {}
  std::string name() const override {
    std::lock_guard lock(state_->mutex);
    return state_->devices[index_].name;
  }
  // Hands out one configuration per open and repeats the last: {16000, 48000} gives 16000, 48000,
  // 48000. The deque must not be empty; add_device() puts in the first entry.
  Result<StreamConfig, std::string> default_input_config() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(state_->mutex);
      // Copied under the lock but called outside it: the hook may block for long, and holding the
      // mutex meanwhile would stall stream() and the other helpers.
      hook = state_->before_config;
    }
    if (hook) hook();
    std::lock_guard lock(state_->mutex);
    auto& configs = state_->devices[index_].configs;
    auto config = configs.front();
    if (configs.size() > 1) configs.pop_front();
    return config;
  }
  Result<std::unique_ptr<InputStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                       DataCallback data,
                                                                       ErrorCallback error) override {
    std::lock_guard lock(state_->mutex);
    // Takes one scripted result per build: {nullopt, "x"} builds the first stream and fails the
    // second. Once the script is used up, builds succeed.
    if (!state_->build_results.empty()) {
      auto result = state_->build_results.front();
      state_->build_results.pop_front();
      if (result) return err(*result);
    }
    auto probe = std::make_shared<StreamProbe>();
    probe->config = config;
    probe->data = std::move(data);
    probe->error = std::move(error);
    state_->streams.push_back(probe);
    state_->changed.notify_all();
    // The play error travels with the stream, so the build succeeds and the failure shows only at
    // play().
    return std::unique_ptr<InputStream>(new FakeStream(probe, state_->devices[index_].play_error));
  }

 private:
  std::shared_ptr<FakeState> state_;
  std::size_t index_;
};

class FakeHost final : public CaptureHost {
 public:
  FakeHost() : state(std::make_shared<FakeState>()) {}

  Result<std::vector<std::unique_ptr<CaptureDevice>>, std::string> input_devices() override {
    std::lock_guard lock(state->mutex);
    if (state->enumeration_error) return err(*state->enumeration_error);
    std::vector<std::unique_ptr<CaptureDevice>> devices;
    // FakeDevice's constructor does not lock, so devices can be made while the mutex is held;
    // calling name() here would lock it a second time.
    for (std::size_t i = 0; i < state->devices.size(); ++i) devices.push_back(std::make_unique<FakeDevice>(state, i));
    return devices;
  }
  std::unique_ptr<CaptureDevice> default_input_device() override {
    std::lock_guard lock(state->mutex);
    for (std::size_t i = 0; i < state->devices.size(); ++i) {
      // An empty optional equals no string, so without a default the loop runs through to nullptr.
      if (state->default_device == state->devices[i].name) return std::make_unique<FakeDevice>(state, i);
    }
    return nullptr;
  }

  // Gives the device a single configuration, so a reopening gets the same one unless the test
  // appends more. With is_default set, it also takes over from an earlier default.
  void add_device(std::string name, Result<StreamConfig, std::string> config, bool is_default = true) {
    std::lock_guard lock(state->mutex);
    state->devices.push_back({name, {std::move(config)}, std::nullopt});
    if (is_default) state->default_device = name;
  }

  // The n-th stream built (from 0), once it exists.
  std::shared_ptr<StreamProbe> stream(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock lock(state->mutex);
    // The predicate covers a stream built before the call as well as one built during the wait.
    // After a timeout the result is null.
    state->changed.wait_for(lock, timeout, [&] { return state->streams.size() > n; });
    return state->streams.size() > n ? state->streams[n] : nullptr;
  }
  std::size_t streams_built() {
    std::lock_guard lock(state->mutex);
    return state->streams.size();
  }

  std::shared_ptr<FakeState> state;
};

// Puts the arguments, rate first, into StreamConfig's order, channels first.
StreamConfig config(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
  return StreamConfig{channels, rate, format};
}

// ---- Log lines of the audio target ----

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> lines;
};

// Installs the recording backend on the first call and returns the same object afterwards. The
// object is never freed, because the backend keeps a raw pointer to it.
LogLines& recorded_logs() {
  static LogLines* logs = [] {
    auto* l = new LogLines;
    // Lets every level through, since some tests look for Debug lines.
    log::set_backend({[](log::Level, std::string_view) { return true; },
                      [l](log::Level level, std::string_view target, std::string_view message) {
                        if (target != kLogTarget) return;
                        std::lock_guard lock(l->mutex);
                        l->lines.emplace_back(level, std::string(message));
                      }});
    return l;
  }();
  return *logs;
}

// Returns a copy, so callers can search the lines without holding the mutex that a logging thread
// needs.
std::vector<std::pair<log::Level, std::string>> logs() {
  std::lock_guard lock(recorded_logs().mutex);
  return recorded_logs().lines;
}

class Microphone : public ::testing::Test {
 protected:
  // Installs the recorder before the microphone thread can log, and drops the lines of the
  // previous test, which could otherwise satisfy a search for the same text.
  void SetUp() override {
    std::lock_guard lock(recorded_logs().mutex);
    recorded_logs().lines.clear();
  }

  CoreResult<AudioHandle> start(std::optional<std::string> name = std::nullopt) {
    return start_microphone(host_, std::move(name));
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// Every message until the channel closes; fails the test instead of hanging.
std::vector<AudioMessage> read_to_close(AudioHandle& handle) {
  std::vector<AudioMessage> messages;
  for (;;) {
    RecvStatus status;
    // The five seconds apply to each message, not to the whole read. Closed arrives once the
    // capture thread has let go of its sender; an empty result with another status is a timeout.
    auto message = handle.messages.recv_timeout(5s, &status);
    if (status == RecvStatus::Closed) return messages;
    if (!message) {
      ADD_FAILURE() << "the channel did not close";
      return messages;
    }
    messages.push_back(std::move(*message));
  }
}

std::vector<float> joined_samples(const std::vector<AudioMessage>& messages) {
  std::vector<float> all;
  for (const auto& m : messages) {
    // Error messages carry no samples and are skipped.
    if (const auto* s = m.samples()) all.insert(all.end(), s->samples.begin(), s->samples.end());
  }
  return all;
}

// Waits for the log line, as the thread writes it after the event that the
// test caused.
bool wait_for_log(log::Level level, const std::string& line) {
  // Polls every 5 ms for up to 3 s, each time searching a fresh copy of the lines.
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    for (const auto& [l, text] : logs()) {
      if (l == level && text == line) return true;
    }
  }
  return false;
}

// The expected values follow from the conversion: in stereo I16, (1000 + 3000) / 2 / 32768 is
// 2000/32768, and the lone 5 fills no frame; in U16, 32768 is the midpoint and maps to 0; in
// three-channel F32, 0.75 / 3 is 0.25. The devices run at 16 kHz, so the samples arrive as
// converted.
TEST_F(Microphone, ConvertsTheFourSampleFormats) {
  struct Case {
    const char* name;
    StreamConfig config;
    std::function<void(StreamProbe&)> deliver;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      // A trailing half frame is dropped.
      {"I16 stereo", config(16000, 2, SampleFormat::I16),
       [](StreamProbe& p) { p.deliver<std::int16_t>({1000, 3000, -32768, -32768, 5}); },
       {2000.0f / 32768, -1.0f}},
      {"U16 mono", config(16000, 1, SampleFormat::U16),
       [](StreamProbe& p) { p.deliver<std::uint16_t>({32768, 0, 65535}); }, {0.0f, -1.0f, 32767.0f / 32768}},
      {"I32 mono", config(16000, 1, SampleFormat::I32),
       [](StreamProbe& p) { p.deliver<std::int32_t>({INT32_MIN, 1 << 30, -1}); }, {-1.0f, 0.5f, -0x1p-31f}},
      {"F32 three channels", config(16000, 3, SampleFormat::F32),
       [](StreamProbe& p) { p.deliver<float>({0.5f, -0.25f, 0.5f, 1, 1, 1}); }, {0.25f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeHost>();
    host_->add_device("Fake mic", c.config);
    auto handle = start();
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    auto stream = host_->stream(0);
    c.deliver(*stream);
    request_stop(*handle);
    auto messages = read_to_close(*handle);
    // So few samples do not fill a 320-sample frame; they come out as one short message from the
    // stop path.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(joined_samples(messages), c.expected);
    // Needs no wait: the thread destroys the stream before it lets go of the message sender.
    EXPECT_TRUE(stream->destroyed);
  }
}

// Computes the expected output with the same resampler, block by block. 441 samples hold 220
// stereo frames, so 200 blocks feed it 44,000 mono samples. Floats are compared exactly, so the
// averaging here has to match on_input_data() step by step.
TEST_F(Microphone, StereoI16At48kHzIsAveragedResampledFramedAndDrainedAtStop) {
  host_->add_device("Fake mic", config(48000, 2, SampleFormat::I16));
  auto handle = start();
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(handle->description, "mic `Fake mic` 48000 Hz x2 I16");
  auto stream = host_->stream(0);
  EXPECT_EQ(stream->config.sample_rate, 48000u);
  EXPECT_EQ(stream->config.channels, 2);

  // Blocks of 441 samples: each loses its last half frame.
  Resampler expected_resampler = new_resampler(48000, 16000);
  std::vector<float> expected;
  std::int16_t value = 0;
  for (int block = 0; block < 200; ++block) {
    std::vector<std::int16_t> samples(441);
    std::vector<float> mono;
    // Climbs in steps of 97 and wraps at the top of the 16-bit range: step 337 reaches 32689, the
    // next one -32750.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = value += 97;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
      mono.push_back((samples[i] / 32768.0f + samples[i + 1] / 32768.0f) / 2);
    }
    // One resampler takes the blocks in turn, as in the thread, which also keeps one for the whole
    // stream.
    auto out = resample(expected_resampler, mono);
    expected.insert(expected.end(), out.begin(), out.end());
    stream->deliver(samples);
  }
  // Stop at once: what is still queued is resampled and framed on the way out.
  request_stop(*handle);
  auto messages = read_to_close(*handle);
  ASSERT_FALSE(messages.empty());
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) ASSERT_EQ(messages[i].samples()->samples.size(), 320u);
  // The last message is the remainder, which relies on the total not being a multiple of 320.
  EXPECT_EQ(messages.back().samples()->samples.size(), expected.size() % 320);
  EXPECT_EQ(joined_samples(messages), expected);
}

// 700 samples make two frames of 320 and a rest of 60.
TEST_F(Microphone, SixteenKilohertzPassesThrough) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  std::vector<float> block(700);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1000;
  host_->stream(0)->deliver(block);
  // Two whole frames arrive while capturing; the rest only at stop.
  for (int i = 0; i < 2; ++i) {
    auto frame = handle->messages.recv_timeout(3s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->samples()->samples.size(), 320u);
  }
  // The 60 left over must not go out while capturing continues; they wait for a full frame or a
  // stop.
  EXPECT_FALSE(handle->messages.recv_timeout(100ms));
  request_stop(*handle);
  auto rest = read_to_close(*handle);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].samples()->samples, std::vector<float>(block.begin() + 640, block.end()));
}

// The cases break the steps of open_input_stream() one at a time: lookup, configuration, format,
// build and play. Asking for "usb mic" when the device is "USB Mic" shows that case matters.
TEST_F(Microphone, OpenFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    std::optional<std::string> device;
    std::string message;
  };
  auto good = config(48000, 1, SampleFormat::F32);
  const std::vector<Case> cases = {
      {"unknown name", [&](FakeHost& h) { h.add_device("USB Mic", good); }, "usb mic",
       "audio: input device `usb mic` not found"},
      {"no default", [&](FakeHost& h) { h.add_device("USB Mic", good, false); }, std::nullopt,
       "audio: no default input device"},
      {"enumeration", [&](FakeHost& h) { h.add_device("USB Mic", good); h.state->enumeration_error = "no host"; },
       "USB Mic", "audio: no host"},
      {"configuration", [](FakeHost& h) { h.add_device("USB Mic", err(std::string("device busy"))); },
       std::nullopt, "audio: device busy"},
      {"I24", [](FakeHost& h) { h.add_device("USB Mic", config(48000, 2, SampleFormat::I24)); }, std::nullopt,
       "audio: unsupported sample format I24"},
      {"F64", [](FakeHost& h) { h.add_device("USB Mic", config(48000, 2, SampleFormat::F64)); }, std::nullopt,
       "audio: unsupported sample format F64"},
      {"DSD", [](FakeHost& h) { h.add_device("USB Mic", config(48000, 2, SampleFormat::DsdU16)); }, std::nullopt,
       "audio: unsupported sample format DsdU16"},
      {"build", [&](FakeHost& h) { h.add_device("USB Mic", good); h.state->build_results = {"cannot build"}; },
       std::nullopt, "audio: cannot build"},
      {"play", [&](FakeHost& h) { h.add_device("USB Mic", good); h.state->devices[0].play_error = "cannot play"; },
       std::nullopt, "audio: cannot play"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeHost>();
    c.setup(*host_);
    auto handle = start(c.device);
    // A failed open destroys its stream before it reports the failure, so `destroyed` can be read
    // at once. Only the play case gets as far as building a stream.
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().kind(), ErrorKind::Audio);
    EXPECT_EQ(handle.error().message(), c.message);
    // Nothing keeps running: a stream that was built is gone again.
    for (std::size_t i = 0; i < host_->streams_built(); ++i) EXPECT_TRUE(host_->stream(i)->destroyed);
  }
}

// One name is a prefix of the other, so a looser comparison could pick the wrong device.
TEST_F(Microphone, NamedDeviceIsMatchedExactly) {
  host_->add_device("USB Mic", config(48000, 1, SampleFormat::F32));
  host_->add_device("USB Mic 2", config(44100, 2, SampleFormat::I16), false);
  auto handle = start("USB Mic 2");
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->description, "mic `USB Mic 2` 44100 Hz x2 I16");
  auto defaulted = start();
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ(defaulted->description, "mic `USB Mic` 48000 Hz x1 F32");

  auto names = list_input_devices(*host_);
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ElementsAre("USB Mic", "USB Mic 2"));
  // Both captures are already open, so the error affects only the listing.
  host_->state->enumeration_error = "no host";
  EXPECT_EQ(list_input_devices(*host_).error(), CoreError::audio("no host"));
}

// The Xrun comes without a message, so the log shows the wording for its kind, while RouteChanged
// shows the text given.
TEST_F(Microphone, ToleratedStreamErrorsKeepTheStream) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  auto stream = host_->stream(0);
  stream->error(StreamError{StreamErrorKind::Xrun, ""});
  stream->error(StreamError{StreamErrorKind::RouteChanged, "moved to the headset"});
  stream->deliver(std::vector<float>(320, 0.5f));
  // Errors and samples share one queue, so this frame proves that the thread has already dealt
  // with both errors.
  auto frame = handle->messages.recv_timeout(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->samples()->samples, std::vector<float>(320, 0.5f));
  EXPECT_TRUE(wait_for_log(log::Level::Debug, "microphone: buffer underrun or overrun"));
  EXPECT_TRUE(wait_for_log(log::Level::Debug, "microphone: moved to the headset"));
  EXPECT_EQ(host_->streams_built(), 1u);
  EXPECT_FALSE(stream->destroyed);
}

// The first stream leaves 300 samples pending and the second brings 20. Together they are exactly
// one frame of 320, which would not come about if reopening cleared the pending samples.
TEST_F(Microphone, ReopensTheDeviceAfterAStreamError) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  auto first = host_->stream(0);
  first->deliver(std::vector<float>(300, 0.25f));
  auto failed_at = Clock::now();
  first->error(StreamError{StreamErrorKind::DeviceGone, "device unplugged"});
  // A second error of the same stream is stale once it has been replaced.
  first->error(StreamError{StreamErrorKind::Backend, "backend error"});

  auto second = host_->stream(1);
  ASSERT_TRUE(second);
  // Already true here, since the old stream is destroyed before the device is opened again.
  EXPECT_TRUE(first->destroyed);
  EXPECT_GE(second->built - failed_at, 190ms);
  second->deliver(std::vector<float>(20, -0.5f));
  EXPECT_TRUE(wait_for_log(log::Level::Info, "microphone: reopened, mic `Fake mic` 16000 Hz x1 F32"));
  request_stop(*handle);

  // The pending samples survive the reopening: the frame joins both streams.
  auto messages = read_to_close(*handle);
  ASSERT_EQ(messages.size(), 1u);
  std::vector<float> expected(300, 0.25f);
  expected.insert(expected.end(), 20, -0.5f);
  EXPECT_EQ(messages[0].samples()->samples, expected);
  EXPECT_THAT(logs(), Contains(Pair(log::Level::Warn, "microphone: device unplugged; opening it again")));
  // The stale second error must not cause a third build.
  EXPECT_EQ(host_->streams_built(), 2u);
}

TEST_F(Microphone, QueuedChunksOfTheOldStreamKeepTheirRate) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  // The first open takes the 16000 Hz entry and removes it, so the reopening finds 48000 Hz.
  host_->state->devices[0].configs.push_back(config(48000, 1, SampleFormat::F32));
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  auto first = host_->stream(0);
  std::vector<float> before(100), after(200);
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<float>(i) / 100;
  for (std::size_t i = 0; i < after.size(); ++i) after[i] = -static_cast<float>(i) / 200;
  first->deliver(before);
  first->error(StreamError{StreamErrorKind::DeviceGone, ""});
  // Captured before the stream went, still queued when the new one opens.
  first->deliver(after);

  auto second = host_->stream(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config.sample_rate, 48000u);
  std::vector<float> fast(4800);
  for (std::size_t i = 0; i < fast.size(); ++i) fast[i] = std::sin(static_cast<float>(i) / 10);
  second->deliver(fast);
  request_stop(*handle);

  // The 300 samples of the first stream pass unchanged; only the 4800 of the second go through a
  // 48 kHz resampler, which starts fresh.
  std::vector<float> expected = before;
  expected.insert(expected.end(), after.begin(), after.end());
  Resampler fresh = new_resampler(48000, 16000);
  auto resampled = resample(fresh, fast);
  expected.insert(expected.end(), resampled.begin(), resampled.end());
  EXPECT_EQ(joined_samples(read_to_close(*handle)), expected);
}

TEST_F(Microphone, GivesUpAfterThreeFailedReopens) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  // The empty first entry lets the initial open through; the other three use up the reopen
  // attempts.
  host_->state->build_results = {std::nullopt, "device is gone", "device is gone", "device is gone"};
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  auto stream = host_->stream(0);
  stream->deliver(std::vector<float>(400, 0.5f));
  auto failed_at = Clock::now();
  stream->error(StreamError{StreamErrorKind::DeviceGone, "device unplugged"});

  auto messages = read_to_close(*handle);
  // The attempts wait one, two and three steps, six in all, which makes 1200 ms at 200 ms a step.
  EXPECT_GE(Clock::now() - failed_at, 1200ms);
  // The whole frame went out before the error; the pending rest is not drained.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].samples()->samples.size(), 320u);
  ASSERT_NE(messages[1].error(), nullptr);
  // Names the error that broke the stream, not the "device is gone" of the failed attempts, which
  // goes to the log.
  EXPECT_EQ(messages[1].error()->text, "input stream error: device unplugged");
  int failures = 0;
  for (const auto& [level, text] : logs()) {
    if (level == log::Level::Warn && text == "microphone: reopening failed (device is gone)") ++failures;
  }
  EXPECT_EQ(failures, 3);
  EXPECT_TRUE(stream->destroyed);
}

// The hook blocks the thread inside default_input_config(), so start_microphone() gives up after
// 100 ms and leaves the thread to finish alone.
TEST_F(Microphone, OpenDeadline) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Captured by value, so the detached thread holds its own share of the future's state.
  host_->state->before_config = [released] { released.wait(); };

  auto started = Clock::now();
  auto handle = start_microphone(host_, std::nullopt, 100ms);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().message(), "audio: timed out opening the input device");
  EXPECT_LT(Clock::now() - started, 1s);

  // Once the device answers, the abandoned thread closes what it opened.
  release.set_value();
  // The thread goes on to build and start a stream, then finds the stop flag set before its first
  // receive and closes the stream.
  auto late = host_->stream(0);
  ASSERT_TRUE(late);
  for (auto until = Clock::now() + 3s; !late->destroyed && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(late->destroyed);
}

// 100 blocks of 480 stereo frames are one second of audio that nobody reads. `destroyed` is
// checked without a wait, so the thread must be done with the stream when the handle's destructor
// returns.
TEST_F(Microphone, DestroyingTheHandleEndsTheThreadWithoutAReader) {
  host_->add_device("Fake mic", config(48000, 2, SampleFormat::I16));
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  auto stream = host_->stream(0);
  for (int i = 0; i < 100; ++i) stream->deliver(std::vector<std::int16_t>(960, 1000));
  auto started = Clock::now();
  { AudioHandle gone = std::move(*handle); }
  EXPECT_LT(Clock::now() - started, 500ms);
  EXPECT_TRUE(stream->destroyed);
}

// 640 samples are two frames; sending the first finds the channel disconnected, and send_or_stop()
// makes the thread end. The stop flag stays false because nobody requested a stop.
TEST_F(Microphone, EndsQuietlyWhenTheConsumerIsGone) {
  host_->add_device("Fake mic", config(16000, 1, SampleFormat::F32));
  auto handle = start();
  ASSERT_TRUE(handle.ok());
  auto stream = host_->stream(0);
  { auto dropped = std::move(handle->messages); }
  stream->deliver(std::vector<float>(640, 0.1f));
  for (auto until = Clock::now() + 3s; !stream->destroyed && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stream->destroyed);
  EXPECT_FALSE(handle->stop->load());
}

}  // namespace
}  // namespace core::audio
