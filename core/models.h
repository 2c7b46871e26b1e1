#pragma once
// The static catalogue of the four models and their store on disk: one
// directory per model with an install marker, partial downloads beside them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::models {

inline constexpr std::string_view kLogTarget = "quorvane_core::models";
inline constexpr std::string_view kInstallMarker = ".quorvane-installed";
// The former product name's marker: accepted, never written.
inline constexpr std::string_view kFormerInstallMarker = ".ostrimo-installed";
inline constexpr std::string_view kDownloadsDir = ".downloads";
inline constexpr std::string_view kTempDirPrefix = ".tmp-";

enum class ModelKind : std::uint8_t { Transducer = 0, Vad = 1, Speaker = 2 };

struct ModelInfo {
  ModelKind kind;
  std::array<std::optional<std::string_view>, 4> files;
  std::string_view id;
  std::string_view name;
  std::span<const std::string_view> languages;
  std::string_view url;
  std::string_view sha256;
  std::string_view description;
  std::uint64_t size_bytes;
  std::uint32_t size_mb;
  bool single_file;
  std::uint8_t speed;  // 0 "Fastest", 1 "Fast on CPU", 2 "Needs a fast CPU"

  // The last path segment of `url`, which the download mirror reuses.
  std::string_view asset_name() const;
};

inline constexpr std::string_view kVadModelId = "silero-vad";
inline constexpr std::string_view kSpeakerModelId = "speaker-campplus-zh-en";

// The four records, in the order the model list shows them.
std::span<const ModelInfo> catalogue();
// Exact, byte-for-byte lookup by id.
const ModelInfo* find_model(std::string_view id);
std::string_view speed_label(std::uint8_t speed);

std::vector<std::string> required_files(const ModelInfo& model);
std::filesystem::path models_dir();
std::filesystem::path partial_path(const std::filesystem::path& models_dir, std::string_view id);

struct InstallState {
  enum class Kind { Absent, Partial, Installed };
  Kind kind = Kind::Absent;
  std::uint64_t partial_bytes = 0;  // only for Partial

  static InstallState absent() { return {}; }
  static InstallState partial(std::uint64_t bytes) { return {Kind::Partial, bytes}; }
  static InstallState installed() { return {Kind::Installed, 0}; }
  bool operator==(const InstallState&) const = default;
};

InstallState install_state(const std::filesystem::path& models_dir, std::string_view id);
// The same for a given record (a download may be handed one that is not in the catalogue).
InstallState install_state(const std::filesystem::path& models_dir, const ModelInfo& model);
bool is_installed(const std::filesystem::path& models_dir, std::string_view id);

}  // namespace core::models
