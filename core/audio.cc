/*
 * Turns an AudioSource into a running thread and the channel it fills, and takes the pair down
 * again. start_source passes a microphone on to the capture code; WAV files and ready samples
 * share one feeder thread, which cuts them into frames and can pace them against a steady clock.
 * The handle and the thread share one stop flag. Teardown has a fixed order: raise the flag, empty
 * the channel, join.
 */
#include "core/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/capture.h"
#include "core/thread.h"

namespace core::audio {

AudioHandle::AudioHandle(Receiver<AudioMessage> messages, std::string description, StopFlag stop,
                         std::optional<std::thread> thread)
    : messages(std::move(messages)),
      description(std::move(description)),
      stop(std::move(stop)),
      thread(std::move(thread)) {}

// The old source is stopped and joined before its members are overwritten, because assigning over
// a std::thread that is still joinable terminates the process.
AudioHandle& AudioHandle::operator=(AudioHandle&& other) noexcept {
  if (this != &other) {
    stop_source(*this);
    messages = std::move(other.messages);
    description = std::move(other.description);
    stop = std::move(other.stop);
    thread = std::move(other.thread);
    // Moving from an optional leaves it engaged around an empty thread, so it is reset to say that
    // `other` has none.
    other.thread.reset();
  }
  return *this;
}

AudioHandle::~AudioHandle() { stop_source(*this); }

void request_stop(const AudioHandle& handle) {
  if (handle.stop) handle.stop->exchange(true);
}

void stop_source(AudioHandle& handle) {
  if (handle.stop) handle.stop->exchange(true);
  if (handle.messages) {
    // Runs after the flag is raised, so the feeder ends at its next check instead of filling the
    // channel again.
    while (handle.messages.try_recv()) {
    }
  }
  if (handle.thread) {
    // A handle emptied by the move constructor still has an engaged optional, but its thread is
    // not joinable and join would throw.
    if (handle.thread->joinable()) handle.thread->join();
    handle.thread.reset();
  }
}

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  // Squares are summed in double to limit rounding over long inputs. Samples 0.6 and 0.8 sum to
  // 1.0, average 0.5 and give about 0.707.
  for (float s : samples) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

CoreResult<std::vector<std::string>> list_input_devices() {
  return list_input_devices(*default_capture_host());
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `due`, in slices short enough to notice `stop`; false when
// `stop` was raised.
bool sleep_until_or_stop(Clock::time_point due, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return false;
    auto now = Clock::now();
    if (now >= due) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kSendSlice));
  }
}

void run_wav_feeder(std::shared_ptr<const std::vector<float>> samples, StopFlag stop, float speed,
                    Sender<AudioMessage> messages) {
  const Clock::time_point start = Clock::now();
  const std::vector<float>& all = *samples;
  std::size_t sent = 0;
  std::size_t offset = 0;
  while (offset < all.size() && !stop->load()) {
    if (speed > 0) {
      // Due times count from `start`, so a late frame does not delay those after it. At 16 kHz and
      // speed 2 the third frame has sent = 640 and is due 640 / 16000 / 2 = 0.02 s after the
      // start.
      double seconds = static_cast<double>(sent) / kOutputRate / speed;
      // A speed so slow that the due time overflows the clock: wait for stop.
      Clock::time_point due = seconds < 1e9 ? start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds))
                                            : Clock::time_point::max();
      if (!sleep_until_or_stop(due, *stop)) break;
    }
    // The tail goes out short, without padding: 700 samples become frames of 320, 320 and 60.
    std::size_t n = std::min(kFrameLength, all.size() - offset);
    std::vector<float> frame(all.begin() + static_cast<std::ptrdiff_t>(offset),
                             all.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    bool stopped = send_or_stop(messages, AudioMessage::Samples{std::move(frame)}, *stop);
    sent += kFrameLength;
    if (stopped) break;
  }
}

// Frames go out at `speed` times real time; at speed 0 or below (or not a
// number) as fast as the consumer takes them, at most 64 ahead.
CoreResult<AudioHandle> spawn_wav_feeder(std::shared_ptr<const std::vector<float>> samples,
                                         std::string description, float speed) {
  auto [tx, rx] = make_channel<AudioMessage>(speed > 0 ? 0 : 64);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The thread takes its own copy of the flag pointer and the only sender. run_wav_feeder holds
  // the sender by value, so it is destroyed when the feeder returns.
  auto thread = core::thread::spawn("quorvane-wav", [samples = std::move(samples), stop, speed,
                                                     tx = std::move(tx)]() mutable {
    run_wav_feeder(std::move(samples), std::move(stop), speed, std::move(tx));
  });
  if (!thread) return err(CoreError::thread(thread.error()));
  return AudioHandle(std::move(rx), std::move(description), std::move(stop), std::move(*thread));
}

CoreResult<AudioHandle> start_wav(const AudioSource::Wav& wav) {
  auto joined = std::make_shared<std::vector<float>>();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < wav.paths.size(); ++i) {
    // Files are read in full before a thread exists, so an unreadable one fails the start with
    // nothing to undo.
    auto samples = read_wav_file(wav.paths[i]);
    if (!samples) return err(std::move(samples).error());
    // 16 samples per millisecond: a gap of 250 ms adds 4000 zeros, and none come before the first
    // file.
    if (i > 0) joined->insert(joined->end(), static_cast<std::size_t>(wav.gap_ms) * 16, 0.0f);
    joined->insert(joined->end(), samples->begin(), samples->end());
    names.push_back(wav.paths[i].string());
  }
  std::string description =
      fmt::format("wav {} ({:.1f} s, speed {})", fmt::join(names, " + "),
                  static_cast<double>(joined->size()) / kOutputRate, wav.speed);
  return spawn_wav_feeder(std::move(joined), std::move(description), wav.speed);
}

}  // namespace

CoreResult<AudioHandle> start_source(AudioSource source) {
  if (auto* mic = std::get_if<AudioSource::Microphone>(&source.value)) {
    return start_microphone(default_capture_host(), std::move(mic->device));
  }
  if (auto* wav = std::get_if<AudioSource::Wav>(&source.value)) return start_wav(*wav);
  auto& samples = std::get<AudioSource::Samples>(source.value);
  // The feeder dereferences the pointer, so null becomes an empty list and the source ends without
  // sending a frame.
  auto shared = samples.samples ? samples.samples : std::make_shared<const std::vector<float>>();
  return spawn_wav_feeder(std::move(shared), "samples", samples.speed);
}

}  // namespace core::audio
