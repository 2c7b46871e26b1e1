// Sessions: a dictation on "quorvane-session", which also finishes it gently
// after a stop, the microphone test on "quorvane-level", and whole-file
// transcription.
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine/engine.h"
#include "app/engine/internal.h"
#include "core/log.h"
#include "core/models.h"
#include "core/thread.h"
#include "core/transcribe.h"
#include "core/vocab.h"
#include "core/wav.h"

namespace engine {

namespace {

using controller::EngineEvent;
using controller::EngineSender;
using controller::SessionRequest;
using core::session::SessionEvent;
using Clock = std::chrono::steady_clock;

constexpr auto kFinishDelay = std::chrono::milliseconds(300);
constexpr auto kFinishLimit = std::chrono::milliseconds(1500);
constexpr auto kFinishPoll = std::chrono::milliseconds(30);
constexpr auto kMeterWait = std::chrono::milliseconds(100);
constexpr std::size_t kMeterSamples = 800;
// What every dictation with "Only my voice" runs with.
const core::speaker::SpeakerGateParams kGateParams{0.4f, 1.5f, 0.5f, 1.5f, 0.5f, 0.3f, 1.0f, 6.0f, 0.4f, true, true};

bool send(const EngineSender& events, EngineEvent::Update update) { return events.send(EngineEvent{std::move(update)}); }
bool send_error(const EngineSender& events, const char* message, bool about_speech_model = false) {
  return events.send(EngineEvent{EngineEvent::Error{message, about_speech_model}});
}

// Passes one session event on; false once the controller has gone.
bool relay(EngineRun& run, const EngineSender& events, SessionEvent& event) {
  if (auto* text = std::get_if<SessionEvent::Text>(&event.value)) {
    return send(events, {std::move(text->committed), std::move(text->tentative)});
  }
  if (auto* final_text = std::get_if<SessionEvent::Final>(&event.value)) {
    return events.send(EngineEvent{EngineEvent::Final{std::move(final_text->text)}});
  }
  if (const auto* error = event.as<SessionEvent::AudioError>()) {
    core::log::error(kLogTarget, "microphone: {}", error->text);
    return send_error(events, "Microphone unavailable");
  }
  if (const auto* level = event.as<SessionEvent::Level>()) {
    return events.send(EngineEvent{EngineEvent::Level{input_level(level->rms)}});
  }
  if (const auto* state = event.as<SessionEvent::SpeechState>()) {
    run.speaking = !state->silent;
    return true;
  }
  if (const auto* ignored = event.as<SessionEvent::VoiceIgnored>()) {
    if (ignored->words > 0) {
      core::log::info(kLogTarget, "only my voice: dropped {} words of another voice ({:.1f} s, similarity {:.2f})",
                      ignored->words, ignored->secs, ignored->similarity);
    } else {
      core::log::info(kLogTarget, "only my voice: ignored {:.1f} s of another voice (similarity {:.2f})",
                      ignored->secs, ignored->similarity);
    }
    return events.send(EngineEvent{EngineEvent::IgnoredVoice{ignored->words}});
  }
  return true;
}

// "Only my voice" for a dictation; any failure keeps every voice.
std::optional<core::speaker::SpeakerGate> speaker_gate(const Engine& engine, const std::filesystem::path& fingerprint) {
  auto profile = core::speaker::load_profile(fingerprint);
  if (!profile.ok()) {
    core::log::warn(kLogTarget, "only my voice: no fingerprint ({}); keeping every voice", profile.error().message());
    return std::nullopt;
  }
  auto extractor = speaker_extractor(engine);
  if (!extractor.ok()) {
    core::log::warn(kLogTarget, "only my voice: {}; keeping every voice", extractor.error());
    return std::nullopt;
  }
  auto gate = core::speaker::new_gate(*extractor, std::move(profile).value(), kGateParams);
  if (!gate.ok()) {
    core::log::warn(kLogTarget, "only my voice: {}; keeping every voice", gate.error().message());
    return std::nullopt;
  }
  return std::move(gate).value();
}

// Stops the session (its last window is decoded) and keeps its figures; t0 is
// when the stop was seen.
void finish_session(const Engine& engine, core::session::SessionHandle& session, Clock::time_point t0) {
  core::session::stop(session);

  const core::session::SessionStats stats = core::session::stats(session);
  const double rtf = stats.decoded_audio_secs > 0 ? stats.decode_secs / stats.decoded_audio_secs : 0.0;
  const double stop_to_final = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string summary =
      fmt::format("{:.1f} s audio, RTF {:.2f}, stop to final {:.2f} s", stats.audio_secs, rtf, stop_to_final);
  if (stats.segments_accepted + stats.segments_rejected > 0) {
    summary += fmt::format(", only my voice: {} kept, {} ignored, {} words dropped", stats.segments_accepted,
                           stats.segments_rejected, stats.words_dropped);
  }
  core::log::info(kLogTarget, "session stats: {}", summary);
  std::lock_guard lock(engine->summary_mutex);
  engine->last_summary = std::move(summary);
  engine->last_stats = stats;
}

void drive_session(const Engine& engine, const SessionRequest& request, core::audio::AudioSource source,
                   const std::shared_ptr<EngineRun>& run, const EngineSender& events) {
  auto audio = core::audio::start_source(std::move(source));
  if (!audio.ok()) {
    core::log::error(kLogTarget, "could not start the microphone: {}", audio.error().message());
    // A thread that could not start is no fault of the microphone.
    send_error(events, audio.error().kind() == core::ErrorKind::Thread ? "Could not start a thread for the microphone"
                                                                       : "Microphone unavailable");
    return;
  }

  // The source runs already: what is said while the model loads queues up.
  bool waited = false;
  {
    std::lock_guard lock(engine->model_mutex);
    waited = engine->model.kind != ModelState::Kind::Loaded;
  }
  if (waited) {
    engine->loading = true;
    notify_listener(engine);
  }
  auto model = current_model(engine);
  if (waited) {
    engine->loading = false;
    notify_listener(engine);
  }
  if (!model.ok()) {
    core::log::error(kLogTarget, "speech model: {}", model.error());
    const bool installed = core::models::is_installed(engine->models_dir, request.model_id);
    send_error(events, installed ? "Speech model did not load" : "No speech model yet", true);
    return;
  }

  core::session::SessionConfig config;
  config.word_fixes = core::vocab::parse_word_fixes(request.word_fixes);
  if (request.fingerprint) config.speaker_gate = speaker_gate(engine, *request.fingerprint);

  // A stop either comes before this lock (and is seen below) or waits for it
  // and then finds the session in the slot.
  std::unique_lock slot(run->slot_mutex);
  const bool stopped = run->stop_flag.load();
  // Recognise what was captured so far, then end by itself.
  if (stopped) core::audio::request_stop(*audio);
  auto started = core::session::start(*model, std::move(audio).value(), std::move(config));
  if (!started.ok()) {
    core::log::error(kLogTarget, "could not start speech recognition: {}", started.error().message());
    send_error(events, "Speech recognition failed");
    return;
  }
  core::session::SessionHandle session = std::move(started).value();
  core::log::info(kLogTarget, "speech session started ({})", session.source);
  core::Receiver<SessionEvent> session_events = std::move(session.events);
  std::optional<core::session::SessionHandle> kept;
  if (stopped) {
    kept = std::move(session);
  } else {
    {
      // A model that finished loading while this session was set up.
      std::lock_guard lock(engine->model_mutex);
      if (engine->model.kind == ModelState::Kind::Loaded) core::session::set_model(session, *engine->model.model);
    }
    run->session_slot = std::move(session);
  }
  slot.unlock();

  // A stop is finished here rather than on a thread of its own, so that it
  // works when no thread can be started.
  std::optional<Clock::time_point> stop_seen;
  for (;;) {
    core::RecvStatus why = core::RecvStatus::Timeout;
    auto event = session_events.recv_timeout(kFinishPoll, &why);
    if (event && !relay(*run, events, *event)) break;
    if (!event && why == core::RecvStatus::Closed) break;
    if (kept || !run->stop_flag) continue;
    const auto now = Clock::now();
    if (!stop_seen) stop_seen = now;
    // Lets a word that is being spoken end, for a while.
    if (now - *stop_seen < kFinishDelay || (run->speaking && now - *stop_seen < kFinishLimit)) continue;
    std::unique_lock taken(run->slot_mutex);
    std::optional<core::session::SessionHandle> finishing = std::exchange(run->session_slot, std::nullopt);
    taken.unlock();
    if (finishing) finish_session(engine, *finishing, *stop_seen);
    kept = std::move(finishing);
  }
  if (kept) core::session::join(*kept);
}

void run_level_meter(core::audio::AudioHandle& audio, const EngineRun& run, const EngineSender& events) {
  if (run.stop_flag) return;
  std::vector<float> buffer;
  while (true) {
    core::RecvStatus status = core::RecvStatus::Value;
    auto message = audio.messages.recv_timeout(kMeterWait, &status);
    if (message) {
      if (const auto* samples = message->samples()) {
        buffer.insert(buffer.end(), samples->samples.begin(), samples->samples.end());
        if (buffer.size() >= kMeterSamples) {
          const float level = input_level(core::audio::rms(buffer));
          buffer.clear();
          if (!events.send(EngineEvent{EngineEvent::Level{level}})) break;
        }
      } else if (const auto* error = message->error()) {
        core::log::error(kLogTarget, "microphone: {}", error->text);
        send_error(events, "Microphone unavailable");
        break;
      }
    } else if (status == core::RecvStatus::Closed) {
      break;
    }
    if (run.stop_flag) break;
  }
}

// Takes the run out of the engine if it is still the engine's.
void forget_run(const Engine& engine, const std::shared_ptr<EngineRun>& run) {
  std::lock_guard lock(engine->run_mutex);
  if (engine->run == run) engine->run.reset();
}

}  // namespace

core::audio::AudioSource audio_source(const Engine& engine, const std::string& input_device) {
  if (engine->test_audio) return core::audio::AudioSource::Wav{{*engine->test_audio}, 1.0f, 0};
  core::audio::AudioSource::Microphone microphone;
  if (!input_device.empty()) microphone.device = input_device;
  return microphone;
}

core::Result<controller::EngineReceiver, controller::EngineError> start(const Engine& engine, SessionRequest request) {
  stop(engine);
  auto [sender, receiver] = core::make_channel<EngineEvent>();
  auto run = std::make_shared<EngineRun>();
  {
    std::lock_guard lock(engine->run_mutex);
    engine->run = run;
  }
  core::audio::AudioSource source = audio_source(engine, request.input_device);

  if (request.recognize) {
    ensure_model_loaded(engine, request.model_id);
    auto shared_source = std::make_shared<core::audio::AudioSource>(std::move(source));
    auto thread = core::thread::spawn("quorvane-session", [engine, request, shared_source, run, sender] {
      drive_session(engine, request, std::move(*shared_source), run, sender);
    });
    if (!thread.ok()) {
      forget_run(engine, run);
      return core::err(controller::thread_error(thread.error()));
    }
    thread.value().detach();
    return std::move(receiver);
  }

  // The microphone test opens its source here, so a failure is the answer.
  auto audio = core::audio::start_source(std::move(source));
  if (!audio.ok()) {
    forget_run(engine, run);
    return core::err(controller::EngineError{audio.error().message()});
  }
  auto handle = std::make_shared<core::audio::AudioHandle>(std::move(audio).value());
  auto thread = core::thread::spawn("quorvane-level", [handle, run, sender]() mutable {
    run_level_meter(*handle, *run, sender);
    // Stops the microphone before the channel closes.
    handle.reset();
  });
  if (!thread.ok()) {
    forget_run(engine, run);
    return core::err(controller::thread_error(thread.error()));
  }
  thread.value().detach();
  return std::move(receiver);
}

void stop(const Engine& engine) {
  std::shared_ptr<EngineRun> run;
  {
    std::lock_guard lock(engine->run_mutex);
    run = std::move(engine->run);
    engine->run.reset();
  }
  // The session's own thread finishes it (drive_session).
  if (run) run->stop_flag = true;
}

core::Result<std::string, std::string> transcribe_file(const Engine& engine, const std::string& model_id,
                                                       const std::filesystem::path& path,
                                                       const std::string& word_fixes) {
  // A file keeps a core busy for as long as it takes to read and recognise:
  // one at a time.
  static std::mutex one_at_a_time;
  std::unique_lock turn(one_at_a_time, std::try_to_lock);
  if (!turn.owns_lock()) return core::err(std::string(kTranscribingAlready));
  ensure_model_loaded(engine, model_id);
  auto model = current_model(engine);
  if (!model.ok()) return core::err(std::move(model).error());
  auto file_error = [&path](const core::CoreError& error) {
    return core::err(fmt::format("{}: {}", core::asr::path_text(path), error.message()));
  };
  // Read, resampled and recognised a piece at a time: memory stays the same
  // whatever the file's length.
  auto stream = core::audio::WavStream::open(path);
  if (!stream.ok()) return file_error(stream.error());
  core::asr::Transcription transcription(*model, core::vocab::parse_word_fixes(word_fixes));
  for (;;) {
    auto piece = stream->next();
    if (!piece.ok()) return file_error(piece.error());
    if (piece->empty()) break;
    if (auto pushed = transcription.push(*piece); !pushed.ok()) return core::err(pushed.error().message());
  }
  auto text = transcription.finish();
  if (!text.ok()) return core::err(text.error().message());
  return std::move(text).value();
}

}  // namespace engine
