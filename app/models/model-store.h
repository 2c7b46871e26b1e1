#pragma once
// The speech models as the user interface lists them, and their downloads:
// one "quorvane-download" thread per model, progress as "quorvane://model-progress"
// events, a cancel flag per running download, and the chosen model loaded as
// soon as it is installed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/engine.h"
#include "core/download.h"
#include "core/result.h"

namespace models {

inline constexpr std::string_view kLogTarget = "quorvane_lib::models";
inline constexpr std::string_view kProgressEvent = "quorvane://model-progress";
// The settings' default model.
inline constexpr std::string_view kRecommendedModel = "parakeet-tdt-0.6b-v2-int8";

struct ModelEntry {
  std::string id;
  std::string name;
  std::string languages;
  std::uint64_t size_bytes = 0;
  std::string speed_label;
  bool recommended = false;
  bool installed = false;  // the model and the voice-activity model are both installed
  std::uint64_t partial_bytes = 0;
  std::string notes;

  bool operator==(const ModelEntry&) const = default;
};

enum class ProgressState { Downloading, Verifying, Extracting, Done, Cancelled, Error };

struct ModelProgress {
  std::string id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  ProgressState state = ProgressState::Downloading;
  std::optional<std::string> error;  // only in state Error

  bool operator==(const ModelProgress&) const = default;
};

std::string_view to_string(ProgressState state);
// The wire forms, keys in their fixed order.
nlohmann::ordered_json to_json(const ModelEntry& entry);
nlohmann::ordered_json to_json(const std::vector<ModelEntry>& entries);
nlohmann::ordered_json to_json(const ModelProgress& progress);

// What a download needs of the application. Called from the download thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to every window; a failure to send is ignored.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The settings' model_id, read under the settings mutex; none when the
  // application state is not there.
  virtual std::optional<std::string> chosen_model_id() = 0;
  // The shared engine; none when the application state is not there.
  virtual std::optional<engine::Engine> engine() = 0;
};

// The models directory and the running downloads with their cancel flags.
struct ModelStore {
  explicit ModelStore(std::filesystem::path dir, core::models::DownloadSources from = core::models::default_sources())
      : models_dir(std::move(dir)), sources(std::move(from)) {}

  const std::filesystem::path models_dir;
  // Where the files come from (the product's servers; tests bring their own).
  const core::models::DownloadSources sources;

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> running;
};

// The speech models of the catalogue, in catalogue order. Never fails.
std::vector<ModelEntry> list_models(const std::filesystem::path& models_dir);
std::optional<ModelEntry> find_entry_by_id(const std::vector<ModelEntry>& entries, std::string_view id);
std::optional<ModelEntry> model_entry(const std::filesystem::path& models_dir, std::string_view id);

// Returns at once; the download runs on its own thread and reports through
// the application's events. A second request for a running download changes
// nothing.
core::Result<void, std::string> start_download(const std::shared_ptr<ModelStore>& store, const std::string& id,
                                               const std::shared_ptr<AppHandle>& app);
// Raises the download's cancel flag; an id that is not downloading changes nothing.
void cancel_download(ModelStore& store, std::string_view id);

}  // namespace models
