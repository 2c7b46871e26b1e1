#pragma once
// The speech engine: the one shared object through which the application
// turns speech into text. It loads the chosen speech model in the background,
// swaps a newly loaded model into a running dictation, runs one session (or a
// level-only microphone test) at a time and transcribes whole files. It is the
// controller's SpeechEngine.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/controller/speech-engine.h"
#include "core/asr.h"
#include "core/audio.h"
#include "core/error.h"
#include "core/result.h"
#include "core/session.h"
#include "core/speaker.h"

namespace engine {

inline constexpr std::string_view kLogTarget = "quorvane_lib::engine";

struct Shared;
// Copies share the one engine record; it lives as long as any copy (the
// engine's own threads hold copies while they run).
using Engine = std::shared_ptr<Shared>;

using Listener = std::function<void()>;

// How a speech model is loaded: core::asr::load_model unless a test waits on it.
using Loader = std::function<core::CoreResult<core::asr::LoadedModel>(const std::filesystem::path& models_dir,
                                                                       std::string_view id, int threads)>;

// A new engine for the models directory. QUORVANE_TEST_AUDIO, read here, names
// a WAV file that every session, microphone test and voice recording reads in
// place of the microphone.
Engine create(const std::filesystem::path& models_dir);
Engine create(const std::filesystem::path& models_dir, Loader loader);
// The set-up's name for create.
Engine configure_test_audio(const std::filesystem::path& models_dir);

// The controller's view of the engine (the same record).
std::shared_ptr<controller::SpeechEngine> speech_engine(const Engine& engine);

const std::filesystem::path& models_dir(const Engine& engine);
const std::optional<std::filesystem::path>& test_audio(const Engine& engine);

// Replaces (and releases) an earlier listener. It is called with no engine
// lock held when a load ends and when a session starts or stops waiting for
// its model; never from start or stop.
void set_listener(const Engine& engine, Listener listener);
void notify_listener(const Engine& engine);

// Asks for a catalogue model and returns at once; the load runs on
// "quorvane-load". A later request replaces an earlier one, whose result is
// then dropped.
void ensure_model_loaded(const Engine& engine, const std::string& id);
// A copy of the loaded model, or why there is none. Waits while a load runs:
// call it from worker threads only.
core::Result<core::asr::LoadedModel, std::string> current_model(const Engine& engine);
// Hands a freshly loaded model to the running session, which takes it at its
// next speech onset. Called by the loader.
void switch_model(const Engine& engine, core::asr::LoadedModel model);

// One line for the diagnostics report.
std::string describe_loading(const Engine& engine);
// The statistics line of the last finished session.
std::optional<std::string> last_session_summary(const Engine& engine);
// The figures behind it (the benchmarks read the last decode's time).
std::optional<core::session::SessionStats> last_session_stats(const Engine& engine);
// A session waits for its speech model.
bool is_loading(const Engine& engine);

// The speaker-embedding extractor, loaded on first use and then kept; a failed
// load is tried again next time.
core::Result<core::speaker::ExtractorPtr, std::string> speaker_extractor(const Engine& engine);

// Sessions (the SpeechEngine operations).
core::Result<controller::EngineReceiver, controller::EngineError> start(const Engine& engine,
                                                                      controller::SessionRequest request);
void stop(const Engine& engine);

// The test audio file when there is one, else the microphone by name (empty:
// the default device).
core::audio::AudioSource audio_source(const Engine& engine, const std::string& input_device);

// The refusal of a file asked for while another is being transcribed.
inline constexpr std::string_view kTranscribingAlready =
    "Quorvane is busy transcribing another file; try again when it is done";
// Blocking: the whole WAV file as one cleaned text, or an error text. One
// file at a time: a call while another runs is refused at once.
core::Result<std::string, std::string> transcribe_file(const Engine& engine, const std::string& model_id,
                                                       const std::filesystem::path& path,
                                                       const std::string& word_fixes);

// The input level the pill and the voice recording show: -50 dBFS and below
// give 0, -10 dBFS and above 1.
float input_level(float rms);

}  // namespace engine
