/*
 * Opens an input device on a thread of its own and turns its audio into mono 16 kHz frames on a
 * message channel. start_microphone() spawns the thread and waits for one report on the open. In
 * the thread, run_capture() owns the stream: the facility's callbacks only convert, average and
 * queue, and run_capture() resamples, frames and sends. Stream errors take the same queue as
 * samples, and those not tolerated make it reopen the device. A generation number per open attempt
 * tells events of a replaced stream from current ones.
 */
#include "core/capture.h"

#include <fmt/format.h>

#include <thread>

#include "core/log.h"
#include "core/thread.h"

namespace core::audio {

// Has no default branch, so a compiler that checks enum switches can report a missing enumerator;
// a value outside the enum ends at "?".
std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "?";
}

// After these kinds run_capture() keeps the stream and writes a debug line. Any kind not listed,
// including one added later, makes it close the stream and reopen the device.
bool is_tolerated(StreamErrorKind kind) {
  return kind == StreamErrorKind::RouteChanged || kind == StreamErrorKind::RealtimeDenied ||
         kind == StreamErrorKind::Xrun;
}

std::string StreamError::text() const {
  // A message that came with the error wins; the texts per kind are for errors without one.
  if (!message.empty()) return message;
  switch (kind) {
    case StreamErrorKind::RouteChanged: return "the audio route changed and the stream was moved";
    case StreamErrorKind::RealtimeDenied: return "real-time scheduling was refused for the audio thread";
    case StreamErrorKind::Xrun: return "buffer underrun or overrun";
    case StreamErrorKind::DeviceBusy: return "the device is busy";
    case StreamErrorKind::DeviceGone: return "the requested device is no longer available";
    case StreamErrorKind::HostUnavailable: return "the audio host is unavailable";
    case StreamErrorKind::InvalidArgument: return "invalid argument";
    case StreamErrorKind::PermissionDenied: return "permission denied";
    case StreamErrorKind::ResourceLimit: return "a resource limit was reached";
    case StreamErrorKind::ConfigInvalid: return "the stream configuration is no longer valid";
    case StreamErrorKind::ConfigUnsupported: return "the stream configuration is not supported";
    case StreamErrorKind::Unsupported: return "the operation is not supported";
    case StreamErrorKind::Backend: return "audio backend error";
    case StreamErrorKind::Unspecified: return "unspecified stream error";
  }
  return "stream error";
}

// Returns true when the caller should end: the consumer is gone, or the stop flag was set while
// the send kept timing out. The flag is read only after a timeout, so a message that goes through
// at once is still sent after a stop request.
bool send_or_stop(const Sender<AudioMessage>& sender, AudioMessage message, const std::atomic<bool>& stop) {
  for (;;) {
    switch (sender.send_timeout(message, kSendSlice)) {
      case SendStatus::Sent: return false;
      case SendStatus::Disconnected: return true;
      case SendStatus::Timeout:
        if (stop.load()) return true;
        break;
    }
  }
}

CoreResult<std::vector<std::string>> list_input_devices(CaptureHost& host) {
  auto devices = host.input_devices();
  if (!devices) return err(CoreError::audio(devices.error()));
  std::vector<std::string> names;
  for (const auto& device : *devices) names.push_back(device->name());
  return names;
}

namespace {

// What the callbacks send to the microphone thread, tagged with the open
// attempt that built the stream, so that leftovers of a replaced stream are
// recognised.
struct CaptureEvent {
  // Starts at 1 and goes up with each reopen attempt, failed ones included.
  std::uint64_t generation = 0;
  std::variant<std::vector<float>, StreamError> body;
};
using EventSender = Sender<CaptureEvent>;

struct OpenStream {
  std::unique_ptr<InputStream> stream;
  std::uint32_t sample_rate = 0;
  std::string description;
};

struct OpenReport {
  bool ok = false;
  std::string text;  // the description, or the failure
};

// Scales integers to -1..1: for I16, -32768 gives -1 and 16384 gives 0.5. U16 is centred first, so
// 0 gives -1 and 32768 gives 0.
template <class T>
float to_f32(T s) {
  if constexpr (std::is_same_v<T, float>) {
    return s;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(s) / 32768.0f;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    // The cast rounds to float's 24 significant bits, so INT32_MAX becomes 2^31 and the result is
    // exactly 1.
    return static_cast<float>(s) * 0x1p-31f;
  } else {
    // A sample type added to InputData stops the build here until it has a conversion.
    static_assert(std::is_same_v<T, std::uint16_t>);
    return (static_cast<float>(s) - 32768.0f) / 32768.0f;
  }
}

// The data callback: conversion, channel averaging (as average_channels
// does it) and one send, with one allocation and nothing that blocks.
void on_input_data(const InputData& data, std::uint16_t channels, std::uint64_t generation,
                   const EventSender& events) {
  std::vector<float> mono = std::visit(
      [channels](auto block) {
        // Also catches a channel count of 0, which would divide by zero below.
        if (channels < 2) {
          std::vector<float> out(block.size());
          for (std::size_t i = 0; i < block.size(); ++i) out[i] = to_f32(block[i]);
          return out;
        }
        // Integer division drops a trailing partial frame: 5 stereo samples make 2 frames.
        std::vector<float> out(block.size() / channels);
        const float divisor = static_cast<float>(channels);
        for (std::size_t f = 0; f < out.size(); ++f) {
          // Negative zero is the neutral start for a float sum: a frame of negative zeros stays
          // -0, where starting at +0 would turn it into +0.
          float sum = -0.0f;
          for (std::size_t c = 0; c < channels; ++c) sum += to_f32(block[f * channels + c]);
          out[f] = sum / divisor;
        }
        return out;
      },
      data);
  events.send(CaptureEvent{generation, std::move(mono)});
}

// Queues the error behind the chunks sent before it, so that audio is handled first, and the
// reopening happens on the microphone thread and not in the facility's callback.
void on_stream_error(StreamError error, std::uint64_t generation, const EventSender& events) {
  events.send(CaptureEvent{generation, std::move(error)});
}

// Has to match the conversions in to_f32().
bool supported(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::I32 ||
         format == SampleFormat::U16;
}

// Finds, configures, builds and starts a device, and returns the first failure as text. The device
// object is destroyed on return, so the stream has to work without it.
Result<OpenStream, std::string> open_input_stream(CaptureHost& host, const std::optional<std::string>& name,
                                                  const EventSender& events, std::uint64_t generation) {
  std::unique_ptr<CaptureDevice> device;
  if (name) {
    auto devices = host.input_devices();
    if (!devices) return err(devices.error());
    for (auto& candidate : *devices) {
      // Of several devices with the same name, the first is taken.
      if (candidate->name() == *name) {
        device = std::move(candidate);
        break;
      }
    }
    if (!device) return err(fmt::format("input device `{}` not found", *name));
  } else {
    device = host.default_input_device();
    if (!device) return err(std::string("no default input device"));
  }

  auto config = device->default_input_config();
  if (!config) return err(config.error());
  if (!supported(config->format)) {
    return err(fmt::format("unsupported sample format {}", short_name(config->format)));
  }
  const std::uint16_t channels = config->channels;
  // The callbacks hold their own copies and refer to nothing local, since they go on running after
  // this function has returned.
  auto stream = device->build_input_stream(
      *config,
      [events, channels, generation](const InputData& data) {
        on_input_data(data, channels, generation, events);
      },
      [events, generation](StreamError error) { on_stream_error(std::move(error), generation, events); });
  if (!stream) return err(stream.error());
  if (auto played = (*stream)->play(); !played) return err(played.error());

  OpenStream open;
  open.stream = std::move(*stream);
  open.sample_rate = config->sample_rate;
  open.description = fmt::format("mic `{}` {} Hz x{} {}", device->name(), config->sample_rate, channels,
                                 short_name(config->format));
  return open;
}

Result<OpenStream, std::string> reopen_stream(CaptureHost& host, const std::optional<std::string>& name,
                                              const EventSender& events, std::uint64_t generation,
                                              int attempt) {
  // Attempt n waits n steps, so three attempts wait 1 + 2 + 3 steps in all.
  std::this_thread::sleep_for(attempt * kReopenStep);
  auto opened = open_input_stream(host, name, events, generation);
  if (!opened) log::warn(kLogTarget, "microphone: reopening failed ({})", opened.error());
  return opened;
}

// The 16 kHz side of the thread: resampling and framing of every chunk.
class Framer {
 public:
  explicit Framer(std::uint32_t rate, std::uint64_t generation)
      : current_(new_resampler(rate, kOutputRate)), rate_(rate), generation_(generation) {}

  std::uint32_t rate() const { return rate_; }
  std::uint64_t generation() const { return generation_; }

  // A new stream took over. Chunks that its predecessor queued keep their own
  // resampler when the rate changed.
  void replace_stream(std::uint32_t rate, std::uint64_t generation) {
    // With an unchanged rate, one resampler serves both streams and carries on where it was.
    if (rate != rate_) {
      previous_ = std::move(current_);
      // Must come before generation_ is overwritten. Going from generation 1 at 16000 Hz to 2 at
      // 48000 Hz stores 1 here, and add() then passes leftover chunks tagged 1 through the 16000
      // Hz resampler.
      previous_generation_ = generation_;
      current_ = new_resampler(rate, kOutputRate);
      rate_ = rate;
    }
    generation_ = generation;
  }

  void add(std::uint64_t generation, const std::vector<float>& chunk) {
    Resampler& r = previous_ && generation == previous_generation_ ? *previous_ : current_;
    // Both resamplers feed the one pending ring, so a frame can join the end of the old stream and
    // the start of the new.
    push_frames(pending_, resample(r, chunk), frames_);
  }

  FrameList take_frames() { return std::exchange(frames_, {}); }
  std::vector<float> take_rest() { return std::exchange(pending_, {}); }

 private:
  Resampler current_;
  std::optional<Resampler> previous_;
  std::uint32_t rate_;
  std::uint64_t generation_;
  std::uint64_t previous_generation_ = 0;
  PendingRing pending_;
  FrameList frames_;
};

void run_capture(std::shared_ptr<CaptureHost> host, Sender<OpenReport> ready, Sender<AudioMessage> messages,
                 std::optional<std::string> name, StopFlag stop) {
  // A sender stays here for later reopenings, so the queue does not close when a stream goes away.
  auto [events_tx, events] = make_channel<CaptureEvent>();
  std::uint64_t generation = 1;
  auto opened = open_input_stream(*host, name, events_tx, generation);
  if (!opened) {
    ready.send(OpenReport{false, opened.error()});
    return;
  }
  ready.send(OpenReport{true, opened->description});
  ready = {};
  // Declared after the event channel, so on every return the stream is destroyed before the
  // channel its callbacks send to.
  std::unique_ptr<InputStream> stream = std::move(opened->stream);
  Framer framer(opened->sample_rate, generation);

  while (!stop->load()) {
    RecvStatus status;
    // The timeout bounds how long a stop request goes unnoticed while no audio arrives.
    std::optional<CaptureEvent> event = events.recv_timeout(kPollInterval, &status);
    if (!event) {
      if (status == RecvStatus::Closed) break;
      continue;
    }
    if (auto* chunk = std::get_if<std::vector<float>>(&event->body)) {
      framer.add(event->generation, *chunk);
      for (auto& frame : framer.take_frames()) {
        // Returning here skips the drain below; the stream and the message sender are destroyed,
        // which closes the channel.
        if (send_or_stop(messages, AudioMessage::Samples{std::move(frame)}, *stop)) return;
      }
      continue;
    }
    // Refers into `event`, which lives to the end of this pass, so the text is still there for the
    // final message after the reopen attempts.
    const StreamError& error = std::get<StreamError>(event->body);
    // Errors of a stream that was already replaced are stale.
    if (event->generation != framer.generation()) continue;
    if (is_tolerated(error.kind)) {
      log::debug(kLogTarget, "microphone: {}", error.text());
      continue;
    }
    log::warn(kLogTarget, "microphone: {}; opening it again", error.text());
    // Closed first, so that the old stream does not hold the device while it is opened again.
    stream.reset();
    bool reopened = false;
    for (int attempt = 1; attempt <= kReopenAttempts && !reopened; ++attempt) {
      // Failed attempts use up a number too: one whose play() failed may have queued events, and
      // they must not carry the number of the stream that finally opens.
      auto again = reopen_stream(*host, name, events_tx, ++generation, attempt);
      if (!again) continue;
      log::info(kLogTarget, "microphone: reopened, {}", again->description);
      stream = std::move(again->stream);
      framer.replace_stream(again->sample_rate, generation);
      reopened = true;
    }
    if (!reopened) {
      // The last message before the channel closes. Samples short of a frame are dropped: of 400,
      // one frame of 320 has gone out and 80 are lost.
      messages.send(AudioMessage::Error{fmt::format("input stream error: {}", error.text())});
      return;
    }
  }

  // Stop path: no new chunks once the stream is gone; deliver what came.
  stream.reset();
  // Queued errors are skipped, as no stream is left to reopen.
  while (std::optional<CaptureEvent> event = events.try_recv()) {
    if (auto* chunk = std::get_if<std::vector<float>>(&event->body)) framer.add(event->generation, *chunk);
  }
  for (auto& frame : framer.take_frames()) messages.send(AudioMessage::Samples{std::move(frame)});
  std::vector<float> rest = framer.take_rest();
  if (!rest.empty()) messages.send(AudioMessage::Samples{std::move(rest)});
}

}  // namespace

CoreResult<AudioHandle> start_microphone(std::shared_ptr<CaptureHost> host, std::optional<std::string> device,
                                         std::chrono::milliseconds open_deadline) {
  auto [messages_tx, messages] = make_channel<AudioMessage>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready] = make_channel<OpenReport>(1);

  auto thread = core::thread::spawn(
      "quorvane-mic", [host = std::move(host), ready_tx = std::move(ready_tx),
                       messages_tx = std::move(messages_tx), device = std::move(device), stop]() mutable {
        run_capture(std::move(host), std::move(ready_tx), std::move(messages_tx), std::move(device), stop);
      });
  if (!thread) return err(CoreError::thread(thread.error()));

  std::optional<OpenReport> report = ready.recv_timeout(open_deadline);
  if (report && report->ok) {
    return AudioHandle(std::move(messages), std::move(report->text), std::move(stop), std::move(*thread));
  }
  if (report) {
    // run_capture() returns right after reporting a failure, so this wait is short and no thread
    // is left behind.
    thread->join();
    return err(CoreError::audio(std::move(report->text)));
  }
  // The thread closes a stream it opens later through its stop path.
  stop->exchange(true);
  // Joining could block for as long as the device does. The thread owns its host and channel ends
  // and shares the stop flag, so it can finish alone.
  thread->detach();
  return err(CoreError::audio("timed out opening the input device"));
}

}  // namespace core::audio
