// The engine record, the speech model's state and its loader thread.
#include "app/engine/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "app/engine/internal.h"
#include "core/log.h"
#include "core/models.h"
#include "core/thread.h"

namespace engine {

namespace {

using Kind = ModelState::Kind;

std::string not_downloaded(const std::string& id) {
  return fmt::format("Speech model {} is not downloaded. Open Settings → Speech.", id);
}

// Runs on the loader thread. The load itself holds no lock, so other threads can read or replace
// the state meanwhile, and the result is stored only if the state is still Loading for this id. If
// A, then B, then A again are requested, two loads of A may run: the first to finish is stored,
// the second finds Loaded and returns.
void run_loader(const Engine& engine, const std::string& id) {
  const auto started = std::chrono::steady_clock::now();
  auto loaded = engine->loader(engine->models_dir, id, core::asr::recognizer_threads());
  std::optional<core::asr::LoadedModel> handed;
  {
    std::lock_guard lock(engine->model_mutex);
    ModelState& state = engine->model;
    // A later request replaced this one: its result goes unseen.
    if (state.kind != Kind::Loading || state.id != id) return;
    if (loaded.ok()) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      core::log::info(kLogTarget, "speech model {} loaded in {:.1f} s", id, secs);
      // A copy for the running session, since the state takes the original. It is handed over only
      // after model_mutex is released, because switch_model takes two more locks.
      handed = *loaded;
      state = ModelState{Kind::Loaded, id, std::move(loaded).value(), {}};
    } else {
      const std::string message = loaded.error().message();
      core::log::error(kLogTarget, "loading speech model {}: {}", id, message);
      state = ModelState{Kind::Failed, id, std::nullopt, message};
    }
  }
  engine->model_changed.notify_all();
  if (handed) switch_model(engine, std::move(*handed));
  // Reached after a failure as well as a success, but not for a dropped result.
  notify_listener(engine);
}

}  // namespace

Engine create(const std::filesystem::path& models_dir) { return create(models_dir, core::asr::load_model); }

Engine create(const std::filesystem::path& models_dir, Loader loader) {
  std::optional<std::filesystem::path> test_audio;
  // Taken as the system gives it: a path need not be text.
  if (const char* value = std::getenv("QUORVANE_TEST_AUDIO")) {
    test_audio = std::filesystem::path(value);
    core::log::info(kLogTarget, "QUORVANE_TEST_AUDIO: using {} instead of the microphone", value);
  }
  // The record must be owned by a shared_ptr: its start and stop call shared_from_this.
  return std::make_shared<Shared>(models_dir, std::move(test_audio), std::move(loader));
}

Engine configure_test_audio(const std::filesystem::path& models_dir) { return create(models_dir); }

std::shared_ptr<controller::SpeechEngine> speech_engine(const Engine& engine) { return engine; }

const std::filesystem::path& models_dir(const Engine& engine) { return engine->models_dir; }

const std::optional<std::filesystem::path>& test_audio(const Engine& engine) { return engine->test_audio; }

// An empty listener switches notification off. A notify_listener call that has already copied the
// old pointer may still run the old listener after this returns.
void set_listener(const Engine& engine, Listener listener) {
  auto shared = std::make_shared<const Listener>(std::move(listener));
  std::shared_ptr<const Listener> old;
  {
    std::lock_guard lock(engine->listener_mutex);
    old = std::exchange(engine->listener, std::move(shared));
  }
  // `old` is released here, outside the lock.
}

void notify_listener(const Engine& engine) {
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard lock(engine->listener_mutex);
    // The copied pointer keeps the callable alive if it is replaced during the call, and lets the
    // listener itself call set_listener without deadlock.
    listener = engine->listener;
  }
  // The pointer is null until the first set_listener; the function inside is empty after a
  // listener was cleared.
  if (listener && *listener) (*listener)();
}

// A repeated request for a model that is loading or loaded does nothing; one for a model that
// failed tries again.
void ensure_model_loaded(const Engine& engine, const std::string& id) {
  std::lock_guard lock(engine->model_mutex);
  ModelState& state = engine->model;
  if ((state.kind == Kind::Loading || state.kind == Kind::Loaded) && state.id == id) return;
  if (!core::models::is_installed(engine->models_dir, id) ||
      !core::models::is_installed(engine->models_dir, core::models::kVadModelId)) {
    state = ModelState{Kind::Failed, id, std::nullopt, not_downloaded(id)};
    return;
  }
  // The thread starts while model_mutex is held, so run_loader cannot check the state before
  // Loading is set below. Without that, a quick load could find the old state, drop its result and
  // leave the state Loading for good.
  auto started = core::thread::detach("quorvane-load", [engine, id] { run_loader(engine, id); });
  if (!started.ok()) {
    // A session waiting for the model gets "Speech model did not load".
    core::log::error(kLogTarget, "loading speech model {}: no thread could be started: {}", id, started.error());
    state = ModelState{Kind::Failed, id, std::nullopt, "no thread could be started: " + started.error()};
    // Wakes callers still waiting on an earlier model's load, which this failure has just
    // replaced.
    engine->model_changed.notify_all();
    return;
  }
  state = ModelState{Kind::Loading, id, std::nullopt, {}};
}

// Not tied to one id: if another model is requested during the wait, the wait goes on for that
// one.
core::Result<core::asr::LoadedModel, std::string> current_model(const Engine& engine) {
  std::unique_lock lock(engine->model_mutex);
  // The slices also catch a change that woke nobody (a failure set by a request).
  while (engine->model.kind == Kind::Loading) {
    engine->model_changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  const ModelState& state = engine->model;
  switch (state.kind) {
    case Kind::Loaded: return *state.model;
    case Kind::Failed: return core::err(state.message);
    // The loop ends with the lock held and the kind not Loading, so only None leads to the error
    // below.
    case Kind::None:
    case Kind::Loading: break;
  }
  return core::err(std::string("no speech model chosen"));
}

// Takes run_mutex before slot_mutex and keeps both through set_model, so the session cannot leave
// its slot midway. With no run or an empty slot the model is simply discarded.
void switch_model(const Engine& engine, core::asr::LoadedModel model) {
  std::lock_guard run_lock(engine->run_mutex);
  if (!engine->run) return;
  std::lock_guard slot_lock(engine->run->slot_mutex);
  if (!engine->run->session_slot) return;
  core::log::info(kLogTarget, "speech model switched for the running session (from the next utterance)");
  core::session::set_model(*engine->run->session_slot, std::move(model));
}

std::string describe_loading(const Engine& engine) {
  std::lock_guard lock(engine->model_mutex);
  const ModelState& state = engine->model;
  switch (state.kind) {
    case Kind::Loading: return fmt::format("loading {}", state.id);
    case Kind::Loaded:
      return fmt::format("{} (loaded in {:.1f} s)", state.id,
                         std::chrono::duration<double>(state.model->load_time).count());
    case Kind::Failed: return fmt::format("{}: {}", state.id, state.message);
    case Kind::None: break;
  }
  return "not loaded";
}

std::optional<std::string> last_session_summary(const Engine& engine) {
  std::lock_guard lock(engine->summary_mutex);
  return engine->last_summary;
}

std::optional<core::session::SessionStats> last_session_stats(const Engine& engine) {
  std::lock_guard lock(engine->summary_mutex);
  return engine->last_stats;
}

core::Result<core::speaker::ExtractorPtr, std::string> speaker_extractor(const Engine& engine) {
  std::lock_guard lock(engine->extractor_mutex);
  if (engine->extractor) return engine->extractor;
  auto loaded = core::speaker::load_extractor(engine->models_dir);
  // Returns before the field is set, so the next call finds it null and loads again.
  if (!loaded.ok()) return core::err(loaded.error().message());
  engine->extractor = *loaded;
  return engine->extractor;
}

// Separate from ModelState's Loading: a model requested through ensure_model_loaded alone does not
// raise this flag.
bool is_loading(const Engine& engine) { return engine->loading.load(); }

float input_level(float rms) {
  // Keeps zero away from the logarithm; the cut-off is -100 dB, far below where the scale starts.
  if (rms <= 0.00001f) return 0.0f;
  // An rms of 0.1 is -20 dB, so (-20 + 50) / 40 gives 0.75.
  return std::clamp((20.0f * std::log10(rms) + 50.0f) / 40.0f, 0.0f, 1.0f);
}

}  // namespace engine
