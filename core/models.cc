/*
 * Keeps a fixed table of downloadable models and works out from the file system whether each one
 * is installed, partly downloaded or absent. An id is resolved to a record by a linear search, the
 * record yields the files to expect, and install_state looks for those under the store directory
 * before it considers a partial download. Nothing is cached or written here, so an answer
 * describes the disk at the moment of the call. Callers pass the store directory in; models_dir
 * only computes a path from the environment and does not create it.
 */
#include "core/models.h"

#include <cstdlib>
#include <system_error>

#include "build-info.h"

namespace core::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnglish[] = {"en"};
constexpr std::string_view kEuropean[] = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                          "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                          "ro", "sk", "sl", "es", "sv", "ru", "uk"};

// Fills all four slots, and required_files walks all four for this kind, so an install lacking any
// one of them does not count as complete.
constexpr std::array<std::optional<std::string_view>, 4> kTransducerFiles = {
    "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"};

// The views in these records refer to static data, so pointers and views handed out stay valid for
// the whole run. size_mb is size_bytes in millions, rounded to the nearest: 482440461 gives 482
// and 643854 gives 1.
const ModelInfo kCatalogue[] = {
    {
        .kind = ModelKind::Transducer,
        .files = kTransducerFiles,
        .id = "parakeet-tdt-0.6b-v2-int8",
        .name = "Parakeet TDT 0.6B v2",
        .languages = kEnglish,
        .url = QUORVANE_MODEL_RELEASES "/asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8.tar.bz2",
        .sha256 = "6fc4426b54aa549a0019b8a75b8dea59164e71790a37ac56a045ad57f915f714",
        .description =
            "NVIDIA Parakeet TDT v2, int8. Best English accuracy, punctuation and capitalization. Default.",
        .size_bytes = 482440461,
        .size_mb = 482,
        .single_file = false,
        .speed = 1,
    },
    {
        .kind = ModelKind::Transducer,
        .files = kTransducerFiles,
        .id = "parakeet-tdt-0.6b-v3-int8",
        .name = "Parakeet TDT 0.6B v3",
        .languages = kEuropean,
        .url = QUORVANE_MODEL_RELEASES "/asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
        .sha256 = "1495e91b59d7fc53ddca91f3431758ec99f8fa253fdb0e1e851be0f72b14b0f9",
        .description = "NVIDIA Parakeet TDT v3, int8. Multilingual European (auto language detection).",
        .size_bytes = 487211443,
        .size_mb = 487,
        .single_file = false,
        .speed = 1,
    },
    {
        .kind = ModelKind::Vad,
        .files = {"silero_vad.onnx", std::nullopt, std::nullopt, std::nullopt},
        .id = kVadModelId,
        .name = "Silero VAD v5",
        .languages = {},
        .url = QUORVANE_MODEL_RELEASES "/asr-models/silero_vad.onnx",
        .sha256 = "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6",
        .description = "Voice activity detection (required by every speech model).",
        .size_bytes = 643854,
        .size_mb = 1,
        .single_file = true,
        .speed = 0,
    },
    {
        .kind = ModelKind::Speaker,
        .files = {"campplus_sv_zh_en_16k-common_advanced.onnx", std::nullopt, std::nullopt, std::nullopt},
        .id = kSpeakerModelId,
        .name = "3D-Speaker CAM++ (voice fingerprint)",
        .languages = {},
        .url = QUORVANE_MODEL_RELEASES
        "/speaker-recongition-models/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
        .sha256 = "53cab20ba8f2eb2f6e2d89ecc18e88ef3222169b61b4419cbc13666744a4574b",
        .description = "Speaker embeddings for \"Only my voice\" (3D-Speaker CAM++, Chinese + English training data).",
        .size_bytes = 28281165,
        .size_mb = 28,
        .single_file = true,
        .speed = 0,
    },
};

const char* env(const char* name) { return std::getenv(name); }

// A missing path sets ec just as an unreadable one does, so both give false. A directory or other
// non-regular file gives true.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

// Returns a view into url, not a copy. A url without a slash is returned whole, and one ending in
// a slash gives an empty view.
std::string_view ModelInfo::asset_name() const {
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

std::span<const ModelInfo> catalogue() { return kCatalogue; }

const ModelInfo* find_model(std::string_view id) {
  for (const ModelInfo& model : kCatalogue) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

std::string_view speed_label(std::uint8_t speed) {
  switch (speed) {
    case 0: return "Fastest";
    case 1: return "Fast on CPU";
    default: return "Needs a fast CPU";
  }
}

std::vector<std::string> required_files(const ModelInfo& model) {
  std::vector<std::string> files;
  // Kinds other than Transducer use slot 0 alone; a name put in a later slot would not be checked.
  std::size_t count = model.kind == ModelKind::Transducer ? model.files.size() : 1;
  for (std::size_t i = 0; i < count; ++i) {
    if (model.files[i]) files.emplace_back(*model.files[i]);
  }
  return files;
}

fs::path models_dir() {
  // An empty variable counts as unset. A set one is used as it stands, without the
  // "quorvane/models" suffix.
  if (const char* dir = env("QUORVANE_MODELS_DIR"); dir && *dir) return fs::path(dir);
  fs::path base;
  if (const char* data = env("XDG_DATA_HOME"); data && *data) {
    base = data;
  } else if (const char* home = env("HOME")) {
    base = fs::path(home) / ".local/share";
  } else {
    // With no usable variable the store is relative to the working directory, so it moves with it.
    base = ".";
  }
  return base / "quorvane" / "models";
}

fs::path partial_path(const fs::path& dir, std::string_view id) {
  return dir / kDownloadsDir / (std::string(id) + ".part");
}

InstallState install_state(const fs::path& dir, std::string_view id) {
  const ModelInfo* model = find_model(id);
  // An unknown id is absent even if a directory of that name exists; the disk is not consulted.
  if (!model) return InstallState::absent();
  return install_state(dir, *model);
}

InstallState install_state(const fs::path& dir, const ModelInfo& model) {
  std::string_view id = model.id;
  fs::path model_dir = dir / std::string(id);
  // A marker of either name is needed but not enough: the files are checked too, so deleting one
  // turns an installed model back into partial or absent.
  if (metadata_readable(model_dir / kInstallMarker) || metadata_readable(model_dir / kFormerInstallMarker)) {
    bool complete = true;
    for (const std::string& file : required_files(model)) {
      if (!metadata_readable(model_dir / file)) {
        complete = false;
        break;
      }
    }
    if (complete) return InstallState::installed();
  }
  std::error_code ec;
  fs::path partial = partial_path(dir, id);
  // Reached only when the install is incomplete, so a leftover partial file beside a complete
  // install is not reported.
  if (metadata_readable(partial)) {
    auto size = fs::file_size(partial, ec);
    if (!ec) return InstallState::partial(size);
    // A partial that is not a regular file still counts, with no size.
    return InstallState::partial(0);
  }
  return InstallState::absent();
}

bool is_installed(const fs::path& dir, std::string_view id) {
  return install_state(dir, id).kind == InstallState::Kind::Installed;
}

}  // namespace core::models
