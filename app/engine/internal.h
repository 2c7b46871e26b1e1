#pragma once
// The engine record and the run record its threads share.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/engine/engine.h"
#include "core/session.h"

namespace engine {

// The speech model: None until the first request, then Loading, Loaded or
// Failed; never None again.
struct ModelState {
  enum class Kind { None, Loading, Loaded, Failed };
  Kind kind = Kind::None;
  std::string id;
  std::optional<core::asr::LoadedModel> model;  // Loaded
  std::string message;                          // Failed
};

// The running dictation or microphone test. Its worker threads keep their own
// reference, so it outlives its removal from the engine.
struct EngineRun {
  std::atomic<bool> stop_flag{false};
  // Empty until the session thread has started the session; the session
  // thread takes it back to finish it after a stop.
  std::mutex slot_mutex;
  std::optional<core::session::SessionHandle> session_slot;
  // From a speech onset to the end of that speech.
  std::atomic<bool> speaking{false};
};

struct Shared : controller::SpeechEngine, std::enable_shared_from_this<Shared> {
  Shared(std::filesystem::path dir, std::optional<std::filesystem::path> test, Loader load)
      : models_dir(std::move(dir)), test_audio(std::move(test)), loader(std::move(load)) {}

  std::string name() override { return "quorvane-core"; }
  core::Result<controller::EngineReceiver, controller::EngineError> start(controller::SessionRequest request) override {
    return engine::start(shared_from_this(), std::move(request));
  }
  void stop() override { engine::stop(shared_from_this()); }
  bool is_loading() override { return loading.load(); }

  const std::filesystem::path models_dir;
  const std::optional<std::filesystem::path> test_audio;
  const Loader loader;

  std::mutex model_mutex;
  ModelState model;
  // Woken whenever a load ends.
  std::condition_variable model_changed;

  std::mutex run_mutex;
  std::shared_ptr<EngineRun> run;

  std::mutex listener_mutex;
  std::shared_ptr<const Listener> listener;

  std::mutex summary_mutex;
  std::optional<std::string> last_summary;
  std::optional<core::session::SessionStats> last_stats;

  // Held for the whole of a lookup, so that two callers never load twice.
  std::mutex extractor_mutex;
  core::speaker::ExtractorPtr extractor;

  std::atomic<bool> loading{false};
};

}  // namespace engine
