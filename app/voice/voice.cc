// Recording the voice fingerprint and keeping its file.
#include "app/voice/voice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include "app/settings/atomic-write.h"
#include "app/settings/dirs.h"
#include "core/audio.h"
#include "core/log.h"
#include "core/models.h"
#include "core/speaker-enrollment.h"
#include "core/thread.h"

namespace voice {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The longest pause between two looks at the stop request, both while waiting for audio and while
// waiting for the model. It bounds how late a finish or cancel is noticed.
constexpr auto kWait = std::chrono::milliseconds(100);
// While recording, Changed is signalled no more often than this, however small the audio blocks
// are.
constexpr auto kStatusGap = std::chrono::milliseconds(150);
constexpr auto kProgressGap = std::chrono::milliseconds(200);
// 50 ms at 16000 samples per second, so at most about 20 levels a second.
constexpr std::size_t kLevelSamples = 800;

// T is deduced from the field and the value alike, so both must have exactly the same type. That
// is why callers write std::optional<float>(fraction) and not just fraction.
template <class T>
void put(std::mutex& mutex, T& field, T value) {
  std::lock_guard lock(mutex);
  field = std::move(value);
}

// Returns a copy, so the lock is not held while the caller acts on the request.
StopRequest stop_request(VoiceRecorder& recorder) {
  std::lock_guard lock(recorder.stop_mutex);
  return recorder.stop_request;
}

float speech_secs(VoiceRecorder& recorder) {
  std::lock_guard lock(recorder.speech_mutex);
  return recorder.speech_secs;
}

// What the download thread leaves for the recording thread.
struct SpeakerModel {
  // True from the start if the model is installed, otherwise set once the download has succeeded.
  // The recording thread polls it without the mutex.
  std::atomic<bool> ready{false};
  std::mutex mutex;
  // Guarded by the mutex. A download ends by setting either this or ready, and the recording's
  // wait ends on whichever comes.
  std::optional<std::string> error;
  // Raised when the recording is given up: nobody waits for the model then.
  std::atomic<bool> cancel{false};
};

// A float in the shortest decimal form that reads back to it, as JSON.
nlohmann::ordered_json number(float value) { return std::stod(fmt::format("{}", value)); }

// Runs on its own detached thread beside the recording. It never changes the recorder's state: a
// failure is only left in speaker, and the recording thread reports it if the speech turns out to
// be long enough to need the model.
void download_speaker_model(const fs::path& models_dir, const std::shared_ptr<VoiceRecorder>& recorder,
                            const VoiceSignal& signal, const std::shared_ptr<SpeakerModel>& speaker) {
  auto last_signal = Clock::now();
  auto progress = [&](const core::models::DownloadProgress& p) {
    // An unknown total counts as 0 instead of dividing by zero. For example, 35 of 100 bytes give
    // 0.35.
    const float fraction = p.total == 0 ? 0.0f : static_cast<float>(p.downloaded) / static_cast<float>(p.total);
    put(recorder->download_mutex, recorder->model_download, std::optional<float>(fraction));
    // Only the signal is held back; the stored fraction is updated on each call, so a status query
    // sees the latest value.
    if (Clock::now() - last_signal > kProgressGap) {
      last_signal = Clock::now();
      signal(Changed{});
    }
  };
  auto result = core::models::download_model(recorder->sources, models_dir, core::models::kSpeakerModelId, progress,
                                             speaker->cancel);
  // Cleared before the closing signal, so a listener that asks for the status then no longer sees
  // a download.
  put(recorder->download_mutex, recorder->model_download, std::optional<float>());
  if (result.ok()) {
    speaker->ready = true;
  } else {
    std::lock_guard lock(speaker->mutex);
    speaker->error = fmt::format("Could not download the voice model: {}", result.error().message());
  }
  signal(Changed{});
}

// The end of a cancelled recording.
void cancelled(VoiceRecorder& recorder, const VoiceSignal& signal, SpeakerModel& speaker) {
  // download_model was given this flag, so raising it ends a download that is still running.
  speaker.cancel = true;
  recorder.state = VoiceState::Idle;
  put(recorder.speech_mutex, recorder.speech_secs, 0.0f);
  signal(Changed{});
}

// Body of the recording thread: collect speech, check that there is enough, wait for the speaker
// model, then compute and save the fingerprint. Each return leaves the state at Idle or Error;
// left at Recording or Processing, the recorder would ignore later starts.
void run_enrolment(core::audio::AudioHandle& audio, core::speaker::Enrollment enrollment,
                   const std::shared_ptr<VoiceRecorder>& recorder, const VoiceSignal& signal,
                   const std::shared_ptr<SpeakerModel>& speaker, const engine::Engine& engine) {
  VoiceRecorder& r = *recorder;
  auto last_signal = Clock::now();
  std::vector<float> level_buffer;
  // Ends on a finish or cancel, at the target, or through the exits below when the source closes
  // or reports an error.
  while (stop_request(r) == StopRequest::None && speech_secs(r) < kTargetSecs) {
    core::RecvStatus received = core::RecvStatus::Value;
    auto message = audio.messages.recv_timeout(kWait, &received);
    if (!message) {
      // A closed source is treated like a finish, and the speech so far goes on to the length
      // check. A mere timeout only leads back to the stop request.
      if (received == core::RecvStatus::Closed) break;
      continue;
    }
    if (const auto* error = message->error()) {
      // A microphone error discards the speech collected so far, even if it was already long
      // enough.
      set_error(r, signal, fmt::format("Microphone error: {}", error->text));
      speaker->cancel = true;
      return;
    }
    const std::vector<float>& samples = message->samples()->samples;
    core::speaker::feed_enrollment(enrollment, samples);
    level_buffer.insert(level_buffer.end(), samples.begin(), samples.end());
    // Blocks are gathered until there are enough samples, then measured and dropped together. A
    // single block of 2000 samples therefore gives one level, not two.
    if (level_buffer.size() >= kLevelSamples) {
      signal(Level{engine::input_level(core::audio::rms(level_buffer))});
      level_buffer.clear();
    }
    // Speech already accepted plus the segment still being spoken, so progress moves during a long
    // sentence. With 160000 samples and an open segment of 1.5 s it is 10 + 1.5 = 11.5 s.
    const float progress =
        static_cast<float>(enrollment.speech.size()) / 16000.0f + enrollment.open_segment_secs;
    // The cap turns 20.3 into exactly the target, which is also what ends the loop.
    put(r.speech_mutex, r.speech_secs, std::min(progress, kTargetSecs));
    if (Clock::now() - last_signal > kStatusGap) {
      signal(Changed{});
      last_signal = Clock::now();
    }
  }
  core::audio::request_stop(audio);
  // No further levels follow, so a meter would otherwise stay at its last value.
  signal(Level{0.0f});
  // Checked before the length, so cancelling a short recording does not end in an error about too
  // little speech.
  if (stop_request(r) == StopRequest::Cancel) return cancelled(r, signal, *speaker);

  const std::vector<float> speech = core::speaker::finish_enrollment(std::move(enrollment));
  // Measured again from the finished speech, because the progress shown was capped and included a
  // segment still open.
  const float secs = static_cast<float>(speech.size()) / 16000.0f;
  // Exactly the minimum is enough. The progress is left as it is, so the user can see how far the
  // recording got.
  if (secs < kMinSecs) {
    set_error(r, signal,
              fmt::format("Only {} s of speech came through. Read the sentences aloud and try again.", secs));
    speaker->cancel = true;
    return;
  }
  // From here on stop_recording accepts only a cancel.
  r.state = VoiceState::Processing;
  signal(Changed{});

  // A cancel ends the wait too: a stalled download must not hold the
  // recording in "processing" for ever.
  while (!speaker->ready) {
    if (stop_request(r) == StopRequest::Cancel) return cancelled(r, signal, *speaker);
    std::optional<std::string> failed;
    {
      std::lock_guard lock(speaker->mutex);
      // Copied out under the lock, so that set_error and its signal run without it.
      failed = speaker->error;
    }
    if (failed) return set_error(r, signal, *failed);
    std::this_thread::sleep_for(kWait);
  }

  const auto t1 = Clock::now();
  // The lambda gives its three steps one way out, so that whichever fails gets the same prefix
  // below. The stop request is not read any more from here on.
  auto saved = [&]() -> core::Result<void, std::string> {
    auto extractor = engine::speaker_extractor(engine);
    if (!extractor.ok()) return core::err(std::move(extractor).error());
    auto profile = core::speaker::compute_profile(**extractor, speech);
    if (!profile.ok()) return core::err(profile.error().message());
    return save_fingerprint(*profile);
  }();
  if (!saved.ok()) return set_error(r, signal, fmt::format("Could not save the voice fingerprint: {}", saved.error()));
  core::log::info(kLogTarget, "voice fingerprint saved ({:.1f} s of speech, {:.2f} s)", secs,
                  std::chrono::duration<double>(Clock::now() - t1).count());
  // State and progress are reset before the signals, so a listener that asks for the status on
  // Saved already finds the recorder idle.
  r.state = VoiceState::Idle;
  put(r.speech_mutex, r.speech_secs, 0.0f);
  signal(Saved{});
  signal(Changed{});
}

// Clears the start flag on every way out of a start.
struct Starting {
  explicit Starting(VoiceRecorder& r) : recorder(r) {}
  ~Starting() { recorder.starting = false; }
  VoiceRecorder& recorder;
};

}  // namespace

// These words are the values of "state" in the JSON form, so changing one changes what readers of
// it receive. The last return serves only values outside the enumeration.
std::string_view to_string(VoiceState state) {
  switch (state) {
    case VoiceState::Idle: return "idle";
    case VoiceState::Recording: return "recording";
    case VoiceState::Processing: return "processing";
    case VoiceState::Error: return "error";
  }
  return "idle";
}

// The keys keep the order in which they are added here. Missing values are written as null and not
// left out, so a reader finds the same keys each time.
nlohmann::ordered_json to_json(const VoiceStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["exists"] = status.exists;
  out["recorded_at_ms"] = status.recorded_at_ms ? nlohmann::ordered_json(*status.recorded_at_ms) : nullptr;
  out["state"] = to_string(status.state);
  out["speech_secs"] = number(status.speech_secs);
  out["target_secs"] = number(status.target_secs);
  out["min_secs"] = number(status.min_secs);
  // An infinite or NaN fraction has no JSON form and is sent as null.
  out["model_download"] = status.model_download && std::isfinite(*status.model_download)
                              ? number(*status.model_download)
                              : nlohmann::ordered_json(nullptr);
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  return out;
}

// Returns once the source is open and the recording thread runs. Failures up to then are returned
// and also stored in the recorder; later ones show only in the state and through the signal, which
// is called on other threads.
core::Result<void, std::string> start_enrolment(const std::shared_ptr<VoiceRecorder>& recorder,
                                                const engine::Engine& engine, const std::string& input_device,
                                                VoiceSignal signal) {
  VoiceRecorder& r = *recorder;
  auto busy = [&] { return r.state == VoiceState::Recording || r.state == VoiceState::Processing; };
  if (busy()) return {};
  bool expected = false;
  // Of several starts at the same moment just one gets past this exchange; the others return
  // success without doing anything.
  if (!r.starting.compare_exchange_strong(expected, true)) return {};  // another start is under way
  // Created only after the exchange was won, so a start that lost cannot clear the winner's flag.
  Starting guard(r);
  // Looked at again, because another start may have run to its end between the first check and the
  // exchange.
  if (busy()) return {};

  // Comes before the microphone, so a missing voice-activity model is reported without opening it.
  auto enrollment = core::speaker::new_enrollment(engine::models_dir(engine));
  if (!enrollment.ok()) {
    const std::string message = fmt::format("{}. Download a speech model first.", enrollment.error().message());
    set_error(r, signal, message);
    return core::err(message);
  }
  auto audio = core::audio::start_source(engine::audio_source(engine, input_device));
  if (!audio.ok()) {
    core::log::warn(kLogTarget, "voice fingerprint: microphone: {}", audio.error().message());
    const std::string message = "Could not open the microphone. Check that one is connected.";
    set_error(r, signal, message);
    return core::err(message);
  }

  // Reset before the state becomes Recording. A Cancel left from the last recording would end the
  // new one at once, and since stop_recording leaves requests only in a busy state, no new request
  // is overwritten here.
  put(r.stop_mutex, r.stop_request, StopRequest::None);
  put(r.speech_mutex, r.speech_secs, 0.0f);
  put(r.error_mutex, r.error, std::optional<std::string>());
  r.state = VoiceState::Recording;

  const fs::path models_dir = engine::models_dir(engine);
  auto speaker = std::make_shared<SpeakerModel>();
  speaker->ready = core::models::is_installed(models_dir, core::models::kSpeakerModelId);
  if (!speaker->ready) {
    // Set before the thread exists, so the status shows the download at once.
    put(r.download_mutex, r.model_download, std::optional<float>(0.0f));
    // Downloads while the user speaks.
    auto thread = core::thread::spawn("", [models_dir, recorder, signal, speaker] {
      // The detached thread outlives this call, so it holds copies and shared pointers, never
      // references to locals.
      download_speaker_model(models_dir, recorder, signal, speaker);
    });
    if (!thread.ok()) {
      // Left "recording", the recorder would ignore every later start.
      put(r.download_mutex, r.model_download, std::optional<float>());
      set_error(r, signal, thread.error());
      return core::err(std::move(thread).error());
    }
    thread.value().detach();
  }

  // Moved into shared pointers, so that the lambda can hold them by copy and the audio stays open
  // as long as the recording thread needs it.
  auto handle = std::make_shared<core::audio::AudioHandle>(std::move(audio).value());
  auto shared_enrollment = std::make_shared<core::speaker::Enrollment>(std::move(enrollment).value());
  auto thread = core::thread::spawn("quorvane-voice", [handle, shared_enrollment, recorder, signal, speaker, engine] {
    run_enrolment(*handle, std::move(*shared_enrollment), recorder, signal, speaker, engine);
  });
  if (!thread.ok()) {
    // The download may be running already, and with no recording nobody would use its result here.
    speaker->cancel = true;
    set_error(r, signal, thread.error());
    return core::err(std::move(thread).error());
  }
  // Nobody joins this thread; it ends through the stop request, the target or the end of its
  // source.
  thread.value().detach();
  return {};
}

// Never waits: during a recording it only leaves a request, and the recording thread changes the
// state when it next looks. A caller that needs the end must watch the state or the signal.
void stop_recording(VoiceRecorder& recorder, bool cancel) {
  switch (recorder.state.load()) {
    case VoiceState::Recording:
      // The later request wins, so a finish can still be turned into a cancel.
      put(recorder.stop_mutex, recorder.stop_request, cancel ? StopRequest::Cancel : StopRequest::Finish);
      break;
    case VoiceState::Processing:
      // Only a cancel: a finish is under way already.
      if (cancel) put(recorder.stop_mutex, recorder.stop_request, StopRequest::Cancel);
      break;
    case VoiceState::Error:
      // No recording thread is left to act on a request in this state, so the error is cleared
      // right here, without a signal.
      recorder.state = VoiceState::Idle;
      put(recorder.error_mutex, recorder.error, std::optional<std::string>());
      break;
    case VoiceState::Idle: break;
  }
}

// The file is looked up on each call, so a fingerprint saved or deleted elsewhere shows up too.
VoiceStatus status(VoiceRecorder& recorder) {
  VoiceStatus out;
  struct stat info {};
  const fs::path path = fingerprint_path();
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    out.exists = true;
    // A file dated before 1970 still counts as existing but gets no time.
    if (info.st_mtim.tv_sec >= 0) {
      // Widened to 64 bits before multiplying. For example, 1765843200 s and 123000000 ns give
      // 1765843200123.
      out.recorded_at_ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    }
  }
  out.state = recorder.state.load();
  // The only place that holds more than one of these locks; the others take one at a time, so the
  // order cannot cause a deadlock. Holding all three gives one consistent set of values.
  std::lock_guard speech(recorder.speech_mutex);
  std::lock_guard download(recorder.download_mutex);
  std::lock_guard error(recorder.error_mutex);
  out.speech_secs = recorder.speech_secs;
  out.model_download = recorder.model_download;
  out.error = recorder.error;
  return out;
}

void set_error(VoiceRecorder& recorder, const VoiceSignal& signal, const std::string& message) {
  core::log::warn(kLogTarget, "voice fingerprint: {}", message);
  // Stored before the state changes, so whoever sees Error also finds its message.
  put(recorder.error_mutex, recorder.error, std::optional<std::string>(message));
  recorder.state = VoiceState::Error;
  signal(Changed{});
}

// Replaces an earlier fingerprint. The error is reduced to its text, which run_enrolment puts into
// its own message.
core::Result<void, std::string> save_fingerprint(const core::speaker::SpeakerProfile& profile) {
  auto written = files::atomic_write(fingerprint_path(), core::speaker::serialize_profile(profile));
  if (!written.ok()) return core::err(written.error().message());
  return {};
}

core::Result<void, std::string> delete_fingerprint() {
  const fs::path path = fingerprint_path();
  // unlink, not remove: a directory in the file's place is not the fingerprint.
  if (::unlink(path.c_str()) == 0) {
    // Logged only when a file was really removed.
    core::log::info(kLogTarget, "voice fingerprint deleted");
    return {};
  }
  // A file that is already gone is what the caller wanted, so this counts as success.
  if (errno == ENOENT) return {};
  return core::err(fmt::format("delete {}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
}

}  // namespace voice
