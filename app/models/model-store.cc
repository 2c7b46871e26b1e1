// The model list and the model downloads with their progress events.
#include "app/models/model-store.h"

#include <chrono>

#include "core/log.h"
#include "core/models.h"
#include "core/thread.h"

namespace models {

namespace {

using Clock = std::chrono::steady_clock;
using core::models::DownloadProgress;
using core::models::DownloadStage;

// Builds the list of speech models from the core's catalogue and the state of the models
// directory, and runs downloads on background threads. start_download settles unknown and
// installed ids at once; otherwise it registers a cancel flag in store->running under the mutex
// and spawns a detached thread. That thread passes the core's reports through ProgressRelay, takes
// the id out of running and then emits one closing event: done, cancelled or error.
// cancel_download only raises the flag that was handed to the core. The thread shares ownership of
// store, application and flag, so the caller may let go of them.
constexpr auto kProgressGap = std::chrono::milliseconds(100);

std::string languages_text(const core::models::ModelInfo& model) {
  if (model.languages.size() == 1 && model.languages[0] == "en") return "English";
  return fmt::format("{} European languages", model.languages.size());
}

// vad_installed comes from the caller, so that building a list checks the voice-activity model
// once and not again for each entry.
ModelEntry entry_of(const std::filesystem::path& models_dir, const core::models::ModelInfo& model, bool vad_installed) {
  const core::models::InstallState state = core::models::install_state(models_dir, model);
  ModelEntry entry;
  entry.id = model.id;
  entry.name = model.name;
  entry.languages = languages_text(model);
  entry.size_bytes = model.size_bytes;
  entry.speed_label = core::models::speed_label(model.speed);
  entry.recommended = model.id == kRecommendedModel;
  // With v3 complete but the voice-activity model absent, installed is false and partial_bytes is
  // 0, since the state is Installed and not Partial. start_download then does not stop early, and
  // the missing model can still be fetched.
  entry.installed = state.kind == core::models::InstallState::Kind::Installed && vad_installed;
  entry.partial_bytes = state.kind == core::models::InstallState::Kind::Partial ? state.partial_bytes : 0;
  entry.notes = model.description;
  return entry;
}

void emit(AppHandle& app, const ModelProgress& progress) { app.emit(kProgressEvent, to_json(progress)); }

ModelProgress progress_of(const std::string& id, std::uint64_t downloaded, std::uint64_t total, ProgressState state,
                          std::optional<std::string> error = std::nullopt) {
  return ModelProgress{id, downloaded, total, state, std::move(error)};
}

// Turns the core's reports into events: only this model's, and at most one per
// 100 ms while the stage stays the same.
class ProgressRelay {
 public:
  ProgressRelay(std::string id, std::uint64_t total, std::shared_ptr<AppHandle> app)
      : id_(std::move(id)), total_(total), app_(std::move(app)) {}

  void report(const DownloadProgress& report) {
    // Reports can carry another id, such as that of the voice-activity model, whose byte count
    // would not fit total_.
    if (report.id != id_) return;
    const auto now = Clock::now();
    // A change of stage passes at once. Reports of one stage at 0, 40 and 120 ms let the first and
    // third through: the gap runs from the last report that passed, so dropped ones do not extend
    // it. A dropped report is not sent later.
    if (last_stage_ == report.stage && now - last_at_ < kProgressGap) return;
    last_at_ = now;
    last_stage_ = report.stage;
    ProgressState state;
    switch (report.stage) {
      case DownloadStage::Downloading: state = ProgressState::Downloading; break;
      case DownloadStage::Verifying: state = ProgressState::Verifying; break;
      case DownloadStage::Extracting: state = ProgressState::Extracting; break;
      // Returning here also means that the emit below never sees an unset state.
      case DownloadStage::Done:
      default: return;  // the download's own end sends "done"
    }
    emit(*app_, progress_of(id_, report.downloaded, total_, state));
  }

 private:
  std::string id_;
  std::uint64_t total_;
  std::shared_ptr<AppHandle> app_;
  std::optional<DownloadStage> last_stage_;
  // So that the first report goes out at once.
  Clock::time_point last_at_ = Clock::now() - std::chrono::seconds(1);
};

void run_download(const std::string& id, const std::shared_ptr<ModelStore>& store,
                  const std::shared_ptr<AppHandle>& app, std::uint64_t size,
                  const std::shared_ptr<std::atomic<bool>>& cancel) {
  core::log::info(kLogTarget, "downloading model {}", id);
  ProgressRelay relay(id, size, app);
  // relay lives on this thread's stack, so the callback is valid only during this call.
  auto result = core::models::ensure_downloaded(
      store->sources, store->models_dir, id, [&relay](DownloadProgress p) { relay.report(p); }, *cancel);
  {
    // The id goes before the closing event is sent, so a listener that answers the event with a
    // new request is not turned away as already running. The lock ends with the block, so neither
    // emit nor the engine is called while it is held.
    std::lock_guard lock(store->mutex);
    store->running.erase(id);
  }
  // Success is tested before the flag: a cancel that comes too late to interrupt the download
  // still ends in "done".
  if (result.ok()) {
    core::log::info(kLogTarget, "model {} installed", id);
    emit(*app, progress_of(id, size, size, ProgressState::Done));
    // The settings lock is released before the engine is called.
    const std::optional<std::string> chosen = app->chosen_model_id();
    // A downloaded model that the settings do not name is left on disk and not loaded.
    if (chosen && *chosen == id) {
      if (auto engine = app->engine()) engine::ensure_model_loaded(*engine, id);
    }
  } else if (cancel->load()) {
    // A cancel request decides, whatever error the interrupted download gave.
    core::log::info(kLogTarget, "download of {} cancelled (partial file kept)", id);
    // The byte count is 0 here even though a partial file may remain; partial_bytes in the model's
    // list entry tells how much was kept.
    emit(*app, progress_of(id, 0, size, ProgressState::Cancelled));
  } else {
    std::string message = result.error().message();
    // The voice-activity model comes first and the user never chose it: its
    // file alone in the message would read as someone else's download.
    if (!core::models::is_installed(store->models_dir, core::models::kVadModelId)) {
      message = fmt::format("Could not download the voice-activity model that every speech model needs: {}", message);
    }
    core::log::error(kLogTarget, "download of {}: {}", id, message);
    emit(*app, progress_of(id, 0, size, ProgressState::Error, message));
  }
}

}  // namespace

std::string_view to_string(ProgressState state) {
  switch (state) {
    case ProgressState::Downloading: return "downloading";
    case ProgressState::Verifying: return "verifying";
    case ProgressState::Extracting: return "extracting";
    case ProgressState::Done: return "done";
    case ProgressState::Cancelled: return "cancelled";
    case ProgressState::Error: return "error";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "error";
}

nlohmann::ordered_json to_json(const ModelEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["languages"] = entry.languages;
  out["size_bytes"] = entry.size_bytes;
  out["speed_label"] = entry.speed_label;
  out["recommended"] = entry.recommended;
  out["installed"] = entry.installed;
  out["partial_bytes"] = entry.partial_bytes;
  out["notes"] = entry.notes;
  return out;
}

nlohmann::ordered_json to_json(const std::vector<ModelEntry>& entries) {
  // Made an array first, so that an empty list gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ModelEntry& entry : entries) out.push_back(to_json(entry));
  return out;
}

nlohmann::ordered_json to_json(const ModelProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = progress.id;
  out["downloaded_bytes"] = progress.downloaded_bytes;
  out["total_bytes"] = progress.total_bytes;
  out["state"] = to_string(progress.state);
  out["error"] = progress.error ? nlohmann::ordered_json(*progress.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::vector<ModelEntry> list_models(const std::filesystem::path& models_dir) {
  const bool vad_installed = core::models::is_installed(models_dir, core::models::kVadModelId);
  std::vector<ModelEntry> entries;
  for (const core::models::ModelInfo& model : core::models::catalogue()) {
    // Entries keep the catalogue's order, and other kinds of model are passed over.
    if (model.kind == core::models::ModelKind::Transducer) entries.push_back(entry_of(models_dir, model, vad_installed));
  }
  return entries;
}

// Returns a copy, so the result outlives the temporary list that model_entry searches.
std::optional<ModelEntry> find_entry_by_id(const std::vector<ModelEntry>& entries, std::string_view id) {
  for (const ModelEntry& entry : entries) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

// Goes through the whole list, so an id that is in the catalogue but not listed gives nothing,
// just like an unknown one.
std::optional<ModelEntry> model_entry(const std::filesystem::path& models_dir, std::string_view id) {
  return find_entry_by_id(list_models(models_dir), id);
}

core::Result<void, std::string> start_download(const std::shared_ptr<ModelStore>& store, const std::string& id,
                                               const std::shared_ptr<AppHandle>& app) {
  const std::optional<ModelEntry> entry = model_entry(store->models_dir, id);
  if (!entry) return core::err(fmt::format("unknown model {}", id));
  if (entry->installed) {
    emit(*app, progress_of(entry->id, entry->size_bytes, entry->size_bytes, ProgressState::Done));
    return {};
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(store->mutex);
    // emplace checks and registers in one step under the lock. Of two simultaneous requests for
    // one id, the first inserts its flag and goes on; the second gets false and returns success
    // without a thread or an event.
    if (!store->running.emplace(entry->id, cancel).second) return {};
  }
  const std::uint64_t size = entry->size_bytes;
  // Everything is captured by value, because entry and the caller's references may be gone while
  // the thread still runs.
  auto thread = core::thread::spawn("quorvane-download", [id = entry->id, store, app, size, cancel] {
    run_download(id, store, app, size, cancel);
  });
  if (!thread.ok()) {
    // Left registered, the id would make every later request a silent no-op.
    std::lock_guard lock(store->mutex);
    auto found = store->running.find(entry->id);
    // The flag is compared as well as the id, so only the registration made by this call is
    // removed.
    if (found != store->running.end() && found->second == cancel) store->running.erase(found);
    return core::err(std::move(thread).error());
  }
  // Nothing joins the thread; its end shows only in its closing event and in the id leaving
  // running.
  thread.value().detach();
  return {};
}

void cancel_download(ModelStore& store, std::string_view id) {
  std::lock_guard lock(store.mutex);
  auto found = store.running.find(id);
  // The entry stays until the download thread removes it, so a new request made before then still
  // changes nothing.
  if (found != store.running.end()) found->second->store(true);
}

}  // namespace models
