#pragma once
// The capture facility behind the microphone thread: a host with input
// devices whose streams call back with interleaved samples and stream errors
// on a thread of their own. ALSA implements it (capture-alsa.h); tests drive
// a fake one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/audio.h"
#include "core/result.h"

namespace core::audio {

inline constexpr std::chrono::milliseconds kOpenDeadline{10000};
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr int kReopenAttempts = 3;
// Attempt n waits n times this long before it opens the device.
inline constexpr std::chrono::milliseconds kReopenStep{200};
inline constexpr std::chrono::milliseconds kSendSlice{50};

enum class SampleFormat {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "I16", "F32", "DsdU8", ...
std::string_view short_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One delivered block of interleaved samples, in the stream's format.
using InputData = std::variant<std::span<const float>, std::span<const std::int16_t>,
                               std::span<const std::int32_t>, std::span<const std::uint16_t>>;

enum class StreamErrorKind {
  // Tolerated: capture goes on.
  RouteChanged,
  RealtimeDenied,
  Xrun,
  // Everything else makes the microphone thread open the device again.
  DeviceBusy,
  DeviceGone,
  HostUnavailable,
  InvalidArgument,
  PermissionDenied,
  ResourceLimit,
  ConfigInvalid,
  ConfigUnsupported,
  Unsupported,
  Backend,
  Unspecified,
};

bool is_tolerated(StreamErrorKind kind);

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Unspecified;
  std::string message;
  // The message, or a description of the kind when there is none.
  std::string text() const;
};

// Called on the facility's thread; must not block.
using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(StreamError)>;

// A built input stream. Destroying it stops it; no callback runs after the
// destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void, std::string> play() = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual std::string name() const = 0;
  virtual Result<StreamConfig, std::string> default_input_config() = 0;
  // Channels and rate of `config`, the facility's default buffer size.
  virtual Result<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, DataCallback data, ErrorCallback error) = 0;
};

class CaptureHost {
 public:
  virtual ~CaptureHost() = default;
  // Only devices that support input, in the host's order.
  virtual Result<std::vector<std::unique_ptr<CaptureDevice>>, std::string> input_devices() = 0;
  // Null when there is none.
  virtual std::unique_ptr<CaptureDevice> default_input_device() = 0;
};

// The facility's default host (ALSA).
std::shared_ptr<CaptureHost> default_capture_host();

// start_source for a microphone on a given host.
CoreResult<AudioHandle> start_microphone(std::shared_ptr<CaptureHost> host,
                                         std::optional<std::string> device,
                                         std::chrono::milliseconds open_deadline = kOpenDeadline);

CoreResult<std::vector<std::string>> list_input_devices(CaptureHost& host);

// One timed send after another until the message is taken; true when the
// caller must stop (receiver gone, or `stop` raised after a timed-out try).
bool send_or_stop(const Sender<AudioMessage>& sender, AudioMessage message, const std::atomic<bool>& stop);

}  // namespace core::audio
