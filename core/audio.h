#pragma once
// Audio input: a source (microphone, WAV files or samples) runs on a thread of
// its own and delivers 16 kHz mono frames of 320 samples over a channel.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/resample.h"
#include "core/result.h"
#include "core/wav.h"

namespace core::audio {

inline constexpr const char* kLogTarget = "quorvane_core::audio";

// What to capture.
struct AudioSource {
  // A named input device; no name means the default input device.
  struct Microphone {
    std::optional<std::string> device;
  };
  // WAV files played one after another with `gap_ms` of silence between them.
  // speed 1.0 is real time; 0 or less is as fast as the reader takes it.
  struct Wav {
    std::vector<std::filesystem::path> paths;
    float speed = 1.0f;
    std::uint32_t gap_ms = 0;
  };
  // Samples already at 16 kHz mono.
  struct Samples {
    std::shared_ptr<const std::vector<float>> samples;
    float speed = 1.0f;
  };

  AudioSource(Microphone microphone) : value(std::move(microphone)) {}
  AudioSource(Wav wav) : value(std::move(wav)) {}
  AudioSource(Samples samples) : value(std::move(samples)) {}

  std::variant<Microphone, Wav, Samples> value;
};

// What a source thread sends.
struct AudioMessage {
  // 16 kHz mono; 320 samples but for the last message of a stream.
  struct Samples {
    std::vector<float> samples;
  };
  // Sent once by the microphone thread before it gives up on the device.
  struct Error {
    std::string text;
  };

  AudioMessage(Samples samples) : value(std::move(samples)) {}
  AudioMessage(Error error) : value(std::move(error)) {}

  const Samples* samples() const { return std::get_if<Samples>(&value); }
  const Error* error() const { return std::get_if<Error>(&value); }

  std::variant<Samples, Error> value;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A running source, owned by one consumer. Destroying it runs stop_source.
struct AudioHandle {
  // Closes when the source thread ends.
  Receiver<AudioMessage> messages;
  std::string description;
  // Raised to ask the source thread to end; shared with the thread.
  StopFlag stop;
  std::optional<std::thread> thread;

  AudioHandle() = default;
  AudioHandle(Receiver<AudioMessage> messages, std::string description, StopFlag stop,
              std::optional<std::thread> thread);
  AudioHandle(AudioHandle&&) noexcept = default;
  AudioHandle& operator=(AudioHandle&& other) noexcept;
  AudioHandle(const AudioHandle&) = delete;
  AudioHandle& operator=(const AudioHandle&) = delete;
  ~AudioHandle();
};

// Starts the source's thread. For the microphone it returns once the device
// is open and running, or after the open failed or 10 s passed. Errors are
// CoreError Audio.
CoreResult<AudioHandle> start_source(AudioSource source);

// Asks the source to finish: the microphone first delivers what it has
// captured. Keep reading `messages` until the channel closes.
void request_stop(const AudioHandle& handle);

// Raises stop, discards queued messages and waits for the thread to end.
// The handle's destructor does the same.
void stop_source(AudioHandle& handle);

// Display names of the input devices of the default host, in host order.
CoreResult<std::vector<std::string>> list_input_devices();

// Root mean square; 0 for an empty list.
float rms(std::span<const float> samples);

}  // namespace core::audio
