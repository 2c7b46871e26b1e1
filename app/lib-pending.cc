// Stand-ins for services whose modules are not in the program yet (see
// lib-pending.h).
#include "app/lib-pending.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app-state.h"
#include "app/dirs.h"
#include "app/files.h"
#include "core/asr.h"
#include "core/audio.h"
#include "core/log.h"
#include "core/models.h"
#include "core/session.h"
#include "core/thread.h"
#include "core/vocab.h"

namespace pending {

// ---------------------------------------------------------------- engine

namespace engine {
namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::engine";

struct Run {
  std::atomic<bool> stop{false};
  std::atomic<bool> speaking{false};
  std::mutex slot_mutex;
  std::optional<core::session::SessionHandle> session;
};

}  // namespace

struct EngineShared {
  std::filesystem::path models_dir;
  std::optional<std::filesystem::path> test_audio;

  std::mutex model_mutex;
  std::condition_variable model_changed;
  enum class State { None, Loading, Loaded, Failed } state = State::None;
  std::string model_id;
  std::optional<core::asr::LoadedModel> model;
  std::string failure;

  std::mutex run_mutex;
  std::shared_ptr<Run> run;

  std::mutex listener_mutex;
  std::function<void()> listener;

  std::mutex summary_mutex;
  std::optional<std::string> summary;

  std::atomic<bool> loading{false};
};

namespace {

void notify(const Engine& engine) {
  std::function<void()> listener;
  {
    std::lock_guard lock(engine->listener_mutex);
    listener = engine->listener;
  }
  if (listener) listener();
}

core::Result<core::asr::LoadedModel, std::string> current_model(const Engine& engine) {
  std::unique_lock lock(engine->model_mutex);
  while (engine->state == EngineShared::State::Loading) {
    engine->model_changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  switch (engine->state) {
    case EngineShared::State::Loaded: return *engine->model;
    case EngineShared::State::Failed: return core::err(engine->failure);
    default: return core::err(std::string("no speech model chosen"));
  }
}

core::audio::AudioSource audio_source(const Engine& engine, const std::string& device) {
  if (engine->test_audio) return core::audio::AudioSource::Wav{{*engine->test_audio}, 1.0f, 0};
  core::audio::AudioSource::Microphone microphone;
  if (!device.empty()) microphone.device = device;
  return microphone;
}

float level_of(float rms) {
  if (rms <= 0.00001f) return 0.0f;
  return std::clamp((20.0f * std::log10(rms) + 50.0f) / 40.0f, 0.0f, 1.0f);
}

using controller::EngineEvent;

void drive_session(Engine engine, controller::SessionRequest request, std::shared_ptr<Run> run,
                   controller::EngineSender events) {
  auto audio = core::audio::start_source(audio_source(engine, request.input_device));
  if (!audio.ok()) {
    core::log::error(kLogTarget, "could not start the microphone: {}", audio.error().message());
    events.send(EngineEvent{EngineEvent::Error{"Microphone unavailable"}});
    return;
  }
  bool waited = false;
  {
    std::lock_guard lock(engine->model_mutex);
    waited = engine->state != EngineShared::State::Loaded;
  }
  if (waited) {
    engine->loading = true;
    notify(engine);
  }
  auto model = current_model(engine);
  if (waited) {
    engine->loading = false;
    notify(engine);
  }
  if (!model.ok()) {
    core::log::error(kLogTarget, "speech model: {}", model.error());
    bool installed = core::models::is_installed(engine->models_dir, request.model_id);
    events.send(EngineEvent{EngineEvent::Error{installed ? "Speech model did not load" : "No speech model yet"}});
    return;
  }
  core::session::SessionConfig config;
  config.word_fixes = core::vocab::parse_word_fixes(request.word_fixes);
  std::unique_lock slot(run->slot_mutex);
  bool stopped_early = run->stop;
  if (stopped_early) core::audio::request_stop(audio.value());
  auto session = core::session::start(model.value(), std::move(audio.value()), std::move(config));
  if (!session.ok()) {
    core::log::error(kLogTarget, "could not start speech recognition: {}", session.error().message());
    events.send(EngineEvent{EngineEvent::Error{"Speech recognition failed"}});
    return;
  }
  core::log::info(kLogTarget, "speech session started ({})", session.value().source);
  core::Receiver<core::session::SessionEvent> session_events = std::move(session.value().events);
  std::optional<core::session::SessionHandle> kept;
  if (stopped_early) {
    kept = std::move(session.value());
  } else {
    run->session = std::move(session.value());
  }
  slot.unlock();
  while (auto event = session_events.recv()) {
    bool sent = true;
    if (auto* text = event->as<core::session::SessionEvent::Text>()) {
      sent = events.send(EngineEvent{EngineEvent::Update{text->committed, text->tentative}});
    } else if (auto* final_text = event->as<core::session::SessionEvent::Final>()) {
      sent = events.send(EngineEvent{EngineEvent::Final{final_text->text}});
    } else if (auto* error = event->as<core::session::SessionEvent::AudioError>()) {
      core::log::error(kLogTarget, "microphone: {}", error->text);
      sent = events.send(EngineEvent{EngineEvent::Error{"Microphone unavailable"}});
    } else if (auto* level = event->as<core::session::SessionEvent::Level>()) {
      sent = events.send(EngineEvent{EngineEvent::Level{level_of(level->rms)}});
    } else if (auto* speech = event->as<core::session::SessionEvent::SpeechState>()) {
      run->speaking = !speech->silent;
    } else if (auto* ignored = event->as<core::session::SessionEvent::VoiceIgnored>()) {
      sent = events.send(EngineEvent{EngineEvent::IgnoredVoice{ignored->words}});
    }
    if (!sent) break;
  }
  if (kept) core::session::join(*kept);
}

void finish_session(Engine engine, std::shared_ptr<Run> run, core::session::SessionHandle session) {
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (run->speaking && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  core::session::stop(session);
  core::session::SessionStats stats = core::session::stats(session);
  double rtf = stats.decoded_audio_secs > 0 ? stats.decode_secs / stats.decoded_audio_secs : 0.0;
  double stop_to_final = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string summary = fmt::format("{:.1f} s audio, RTF {:.2f}, stop to final {:.2f} s", stats.audio_secs, rtf,
                                    stop_to_final);
  core::log::info(kLogTarget, "session stats: {}", summary);
  std::lock_guard lock(engine->summary_mutex);
  engine->summary = summary;
}

void run_level_meter(core::audio::AudioHandle audio, std::shared_ptr<Run> run, controller::EngineSender events) {
  std::vector<float> buffer;
  while (!run->stop) {
    core::RecvStatus received = core::RecvStatus::Value;
    auto message = audio.messages.recv_timeout(std::chrono::milliseconds(100), &received);
    if (!message) {
      if (received == core::RecvStatus::Closed) break;
      continue;
    }
    if (auto* samples = message->samples()) {
      buffer.insert(buffer.end(), samples->samples.begin(), samples->samples.end());
      if (buffer.size() >= 800) {
        float level = level_of(core::audio::rms(buffer));
        buffer.clear();
        if (!events.send(EngineEvent{EngineEvent::Level{level}})) break;
      }
    } else if (auto* error = message->error()) {
      core::log::error(kLogTarget, "microphone: {}", error->text);
      events.send(EngineEvent{EngineEvent::Error{"Microphone unavailable"}});
      break;
    }
  }
}

class EngineView : public controller::SpeechEngine {
 public:
  explicit EngineView(Engine engine) : engine_(std::move(engine)) {}

  std::string name() override { return "quorvane-core"; }

  core::Result<controller::EngineReceiver, std::string> start(controller::SessionRequest request) override {
    stop();
    auto [sender, receiver] = core::make_channel<EngineEvent>();
    auto run = std::make_shared<Run>();
    {
      std::lock_guard lock(engine_->run_mutex);
      engine_->run = run;
    }
    if (request.recognize) {
      ensure_model_loaded(engine_, request.model_id);
      auto thread = core::thread::spawn("quorvane-session", [engine = engine_, request, run, sender]() mutable {
        drive_session(engine, std::move(request), run, std::move(sender));
      });
      if (!thread.ok()) return core::err(thread.error());
      thread.value().detach();
    } else {
      auto audio = core::audio::start_source(audio_source(engine_, request.input_device));
      if (!audio.ok()) return core::err(audio.error().message());
      auto thread = core::thread::spawn(
          "quorvane-level", [audio = std::make_shared<core::audio::AudioHandle>(std::move(audio.value())), run,
                             sender]() mutable { run_level_meter(std::move(*audio), run, std::move(sender)); });
      if (!thread.ok()) return core::err(thread.error());
      thread.value().detach();
    }
    return std::move(receiver);
  }

  void stop() override {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(engine_->run_mutex);
      run = std::move(engine_->run);
    }
    if (!run) return;
    run->stop = true;
    std::optional<core::session::SessionHandle> session;
    {
      std::lock_guard lock(run->slot_mutex);
      session = std::move(run->session);
      run->session.reset();
    }
    if (!session) return;
    auto thread = core::thread::spawn("", [engine = engine_, run, session = std::make_shared<core::session::SessionHandle>(
                                                                      std::move(*session))]() mutable {
      finish_session(engine, run, std::move(*session));
    });
    if (!thread.ok()) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
    thread.value().detach();
  }

  bool is_loading() override { return engine_->loading; }

 private:
  Engine engine_;
};

}  // namespace

Engine configure_test_audio(const std::filesystem::path& models_dir) {
  auto engine = std::make_shared<EngineShared>();
  engine->models_dir = models_dir;
  if (const char* path = std::getenv("QUORVANE_TEST_AUDIO")) {
    engine->test_audio = std::filesystem::path(path);
    core::log::info(kLogTarget, "QUORVANE_TEST_AUDIO: using {} instead of the microphone", path);
  }
  return engine;
}

void ensure_model_loaded(const Engine& engine, const std::string& model_id) {
  std::lock_guard lock(engine->model_mutex);
  if ((engine->state == EngineShared::State::Loading || engine->state == EngineShared::State::Loaded) &&
      engine->model_id == model_id) {
    return;
  }
  engine->model_id = model_id;
  engine->model.reset();
  if (!core::models::is_installed(engine->models_dir, model_id) ||
      !core::models::is_installed(engine->models_dir, core::models::kVadModelId)) {
    engine->state = EngineShared::State::Failed;
    engine->failure = fmt::format("Speech model {} is not downloaded. Open Settings → Speech.", model_id);
    return;
  }
  engine->state = EngineShared::State::Loading;
  auto thread = core::thread::spawn("quorvane-load", [engine, model_id] {
    auto started = std::chrono::steady_clock::now();
    auto loaded = core::asr::load_model(engine->models_dir, model_id, core::asr::recognizer_threads());
    {
      std::lock_guard lock(engine->model_mutex);
      if (engine->state != EngineShared::State::Loading || engine->model_id != model_id) return;
      if (loaded.ok()) {
        core::log::info(kLogTarget, "speech model {} loaded in {:.1f} s", model_id,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        engine->state = EngineShared::State::Loaded;
        engine->model = std::move(loaded.value());
      } else {
        core::log::error(kLogTarget, "loading speech model {}: {}", model_id, loaded.error().message());
        engine->state = EngineShared::State::Failed;
        engine->failure = loaded.error().message();
      }
    }
    engine->model_changed.notify_all();
    notify(engine);
  });
  if (!thread.ok()) {
    std::fputs("spawn loader\n", stderr);
    std::abort();
  }
  thread.value().detach();
}

void set_listener(const Engine& engine, std::function<void()> listener) {
  std::lock_guard lock(engine->listener_mutex);
  engine->listener = std::move(listener);
}

std::string describe_loading(const Engine& engine) {
  std::lock_guard lock(engine->model_mutex);
  switch (engine->state) {
    case EngineShared::State::None: return "not loaded";
    case EngineShared::State::Loading: return "loading " + engine->model_id;
    case EngineShared::State::Loaded:
      return fmt::format("{} (loaded in {:.1f} s)", engine->model_id,
                         std::chrono::duration<double>(engine->model->load_time).count());
    case EngineShared::State::Failed: return engine->model_id + ": " + engine->failure;
  }
  return "not loaded";
}

std::optional<std::string> last_session_summary(const Engine& engine) {
  std::lock_guard lock(engine->summary_mutex);
  return engine->summary;
}

std::optional<std::filesystem::path> test_audio(const Engine& engine) { return engine->test_audio; }

std::shared_ptr<controller::SpeechEngine> speech_engine(const Engine& engine) {
  return std::make_shared<EngineView>(engine);
}

}  // namespace engine

// ---------------------------------------------------------------- sink

namespace sink {

struct SinkShared {
  std::mutex mutex;
  std::function<void()> on_change;
};

namespace {

constexpr const char* kReason = "The Quorvane input method is not part of this build; text stays in the pill.";

class OverlaySink : public controller::TextSink {
 public:
  std::string describe() override { return "overlay-only (no input method)"; }
  bool injects() override { return false; }
  controller::FocusInfo focus() override { return {"overlay", "Quorvane overlay", 0, true}; }
  controller::DeliveryOutcome preedit(const controller::FocusInfo&, const std::string&) override {
    return controller::DeliveryOutcome::Ok;
  }
  controller::DeliveryOutcome commit(const controller::FocusInfo&, const std::string&) override {
    return controller::DeliveryOutcome::Ok;
  }
  controller::DeliveryOutcome clear_preedit(const controller::FocusInfo&) override {
    return controller::DeliveryOutcome::Ok;
  }
  void set_active(bool) override {}
};

}  // namespace

nlohmann::ordered_json to_json(const ImeDiagnostics& diagnostics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = diagnostics.state;
  out["message"] = diagnostics.message;
  out["warnings"] = diagnostics.warnings;
  out["engine"] = diagnostics.engine;
  out["active"] = diagnostics.active;
  out["global_engine"] = diagnostics.global_engine;
  return out;
}

ImeSink start() { return std::make_shared<SinkShared>(); }

void set_on_change(const ImeSink& sink, std::function<void()> on_change) {
  std::lock_guard lock(sink->mutex);
  sink->on_change = std::move(on_change);
}

std::shared_ptr<controller::TextSink> text_sink(const ImeSink&) { return std::make_shared<OverlaySink>(); }

ImeDiagnostics diagnostics(const ImeSink&) { return {"unavailable", kReason, {}, "not started", false, ""}; }

void shutdown(const ImeSink&) {}

}  // namespace sink

// ---------------------------------------------------------------- shortcuts

namespace shortcuts {

bool is_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return display != nullptr || (type && std::string_view(type) == "wayland");
}

std::string session_type() {
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) return type;
  return is_wayland() ? "wayland" : "x11";
}

void register_shortcuts(const lib::App& app) {
  lib::ShortcutInfo info;
  info.session_type = session_type();
  info.error = std::getenv("QUORVANE_NO_SHORTCUT") ? "disabled by QUORVANE_NO_SHORTCUT"
                                                   : "global shortcuts are not part of this build";
  nlohmann::ordered_json payload;
  {
    std::lock_guard lock(app.state->shortcut_mutex);
    info.gnome_binding = app.state->shortcut.gnome_binding;
    app.state->shortcut = info;
    payload = lib::to_json(info);
  }
  app.emit("quorvane://shortcut", payload);
}

void set_escape_shortcut(const lib::App&) {}
void pause_shortcuts(const lib::App&) {}

}  // namespace shortcuts

// ---------------------------------------------------------------- voice

namespace voice {

std::filesystem::path fingerprint_path() {
  return dirs::data_home().value_or(".local/share") / "quorvane" / "voice-fingerprint.json";
}

nlohmann::ordered_json status() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  struct stat info {};
  bool exists = ::stat(fingerprint_path().c_str(), &info) == 0 && S_ISREG(info.st_mode);
  out["exists"] = exists;
  out["recorded_at_ms"] = exists ? nlohmann::ordered_json(static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
                                                          static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000)
                                 : nlohmann::ordered_json(nullptr);
  out["state"] = "idle";
  out["speech_secs"] = 0.0;
  out["target_secs"] = 20.0;
  out["min_secs"] = 8.0;
  out["model_download"] = nullptr;
  out["error"] = nullptr;
  return out;
}

core::Result<void, std::string> start_enrolment() {
  return core::err(std::string("Recording a voice fingerprint is not available in this build."));
}

void reset_recording(bool) {}

core::Result<void, std::string> delete_fingerprint() {
  std::filesystem::path path = fingerprint_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::err(fmt::format("delete {}: {}", path.string(), files::errno_text(errno)));
  }
  core::log::info("quorvane_lib::voice", "voice fingerprint deleted");
  return {};
}

}  // namespace voice

// ---------------------------------------------------------------- models

namespace models {
namespace {

nlohmann::ordered_json entry(const std::filesystem::path& models_dir, const core::models::ModelInfo& model) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = model.id;
  out["name"] = model.name;
  out["languages"] = model.languages.size() == 1 && model.languages[0] == "en"
                         ? std::string("English")
                         : fmt::format("{} European languages", model.languages.size());
  out["size_bytes"] = model.size_bytes;
  out["speed_label"] = core::models::speed_label(model.speed);
  out["recommended"] = model.id == "parakeet-tdt-0.6b-v2-int8";
  auto state = core::models::install_state(models_dir, model);
  out["installed"] = state.kind == core::models::InstallState::Kind::Installed &&
                     core::models::is_installed(models_dir, core::models::kVadModelId);
  out["partial_bytes"] = state.kind == core::models::InstallState::Kind::Partial ? state.partial_bytes : 0;
  out["notes"] = model.description;
  return out;
}

}  // namespace

nlohmann::ordered_json list_models(const std::filesystem::path& models_dir) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& model : core::models::catalogue()) {
    if (model.kind == core::models::ModelKind::Transducer) out.push_back(entry(models_dir, model));
  }
  return out;
}

std::optional<std::string> model_name(const std::filesystem::path&, const std::string& id) {
  const auto* model = core::models::find_model(id);
  if (!model || model->kind != core::models::ModelKind::Transducer) return std::nullopt;
  return std::string(model->name);
}

core::Result<void, std::string> start_download(const std::filesystem::path& models_dir, const std::string& id,
                                               const lib::App& app) {
  const auto* model = core::models::find_model(id);
  if (!model || model->kind != core::models::ModelKind::Transducer) return core::err("unknown model " + id);
  nlohmann::ordered_json listed = entry(models_dir, *model);
  if (listed["installed"].get<bool>()) {
    app.emit("quorvane://model-progress", {{"id", id},
                                           {"downloaded_bytes", model->size_bytes},
                                           {"total_bytes", model->size_bytes},
                                           {"state", "done"},
                                           {"error", nullptr}});
    return {};
  }
  return core::err(std::string("Model downloads are not available in this build."));
}

void cancel_download(const std::string&) {}

}  // namespace models

// ---------------------------------------------------------------- mcp

namespace mcp {

void set_enabled(const lib::App&, bool enabled) {
  if (enabled) core::log::warn("quorvane_lib::mcp", "mcp: AI tool support is not part of this build");
}

}  // namespace mcp

// ---------------------------------------------------------------- rewrite

namespace rewrite {
namespace {

std::filesystem::path key_path() { return settings::config_dir() / "claude-api-key"; }

std::string trim(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

constexpr const char* kUnavailable = "Write like me is not available in this build.";

}  // namespace

std::optional<std::string> read_api_key() {
  auto bytes = files::read_file(key_path());
  if (!bytes.ok()) return std::nullopt;
  std::string key = trim(std::move(bytes.value()));
  if (key.empty()) return std::nullopt;
  return key;
}

core::Result<void, std::string> store_api_key(const std::string& raw) {
  std::string key = trim(raw);
  std::filesystem::path path = key_path();
  if (key.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::err(fmt::format("remove {}: {}", path.string(), files::errno_text(errno)));
    }
    return {};
  }
  if (auto made = files::make_private_dir(path.parent_path()); !made.ok()) {
    return core::err(fmt::format("create {}: {}", path.parent_path().string(), made.error()));
  }
  if (auto written = files::write_in_place(path, key, 0600); !written.ok()) {
    return core::err(fmt::format("write {}: {}", path.string(), files::errno_text(written.error())));
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

core::Result<std::string, std::string> describe_style(const std::string&, const std::string&) {
  return core::err(std::string(kUnavailable));
}

core::Result<std::string, std::string> rewrite_dictation(const std::string&, const std::string&, const std::string&,
                                                         bool) {
  return core::err(std::string(kUnavailable));
}

}  // namespace rewrite

// ---------------------------------------------------------------- analytics

namespace analytics {

void capture(const lib::App&, const std::string&, const nlohmann::ordered_json&) {}

nlohmann::ordered_json settings_properties(const settings::Settings& settings) {
  return {{"model", settings.model_id}, {"mode", settings::to_string(settings.mode)}};
}

core::Result<void, std::string> send_feedback(const std::string&, const std::string&) {
  core::log::warn("quorvane_lib::analytics", "feedback: not sent (feedback is not part of this build)");
  return core::err(std::string("Couldn't send. Check the connection and try again."));
}

}  // namespace analytics

// ---------------------------------------------------------------- updates

namespace updates {

bool updates_available() { return std::getenv("APPIMAGE") != nullptr; }

void start_updater(const lib::App&) {
  if (!updates_available()) {
    core::log::info("quorvane_lib::updates", "updates: not running from an AppImage or app bundle, no update checks");
  } else {
    core::log::info("quorvane_lib::updates", "updates: update checks are not part of this build");
  }
}

void check_now(const lib::App&) {
  if (!updates_available()) {
    core::log::info("quorvane_lib::updates",
                    "updates: not running from an AppImage or app bundle, nothing to check");
  } else {
    core::log::info("quorvane_lib::updates", "updates: update checks are not part of this build");
  }
}

nlohmann::ordered_json update_status() {
  return {{"state", updates_available() ? "idle" : "unavailable"}};
}

void restart_to_update(const lib::App& app) {
  if (controller::is_session_active(app.state->controller)) {
    core::log::info("quorvane_lib::updates", "updates: restart postponed, dictation in progress");
    return;
  }
  // No update can have been installed: there is nothing to restart into.
  core::log::info("quorvane_lib::updates", "updates: no update is waiting");
}

}  // namespace updates

}  // namespace pending
