#pragma once
// Fetching a catalogue model into the store: mirror first, then the published
// source; resume of the partial file; SHA-256 of the whole file; unpacking or
// copying into a temporary folder that is renamed into place.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/models.h"

namespace core::models {

enum class DownloadStage : std::uint8_t { Downloading = 0, Verifying = 1, Extracting = 2, Done = 3 };

struct DownloadProgress {
  std::string id;
  std::uint64_t downloaded = 0;  // bytes of the file present, a resumed part included
  std::uint64_t total = 0;       // the record's size_bytes
  DownloadStage stage = DownloadStage::Downloading;

  bool operator==(const DownloadProgress&) const = default;
};

// Called synchronously on the downloading thread.
using ProgressCallback = std::function<void(DownloadProgress)>;

inline constexpr std::size_t kBodyReadSize = 262144;
inline constexpr std::size_t kHashReadSize = 1048576;

// Where models come from. The defaults are the build's configuration; tests
// hand in their own server and records.
struct DownloadSources {
  // The mirror; a model is at "{mirror_base}/{sha256}/{asset name}". Empty: no mirror.
  std::string mirror_base;
  // Trusted in place of the system store when not empty.
  std::string ca_file;
  // Record lookup by id; the catalogue when empty.
  std::function<const ModelInfo*(std::string_view id)> lookup;
};

// The product's mirror and the system trust store, over the catalogue.
DownloadSources default_sources();

// Blocks until the model is installed, the download failed, or `cancel` was
// seen (checked before every read of the body). Calls for one id are
// serialised, also across processes; a waiting call can be cancelled too.
CoreResult<std::filesystem::path> download_model(const std::filesystem::path& models_dir, std::string_view id,
                                                 const ProgressCallback& progress, const std::atomic<bool>& cancel);
CoreResult<std::filesystem::path> download_model(const DownloadSources& sources,
                                                 const std::filesystem::path& models_dir, std::string_view id,
                                                 const ProgressCallback& progress, const std::atomic<bool>& cancel);

// Fetches the voice-activity model first when it is not installed, then id.
CoreResult<std::filesystem::path> ensure_downloaded(const std::filesystem::path& models_dir, std::string_view id,
                                                    const ProgressCallback& progress,
                                                    const std::atomic<bool>& cancel);
CoreResult<std::filesystem::path> ensure_downloaded(const DownloadSources& sources,
                                                    const std::filesystem::path& models_dir, std::string_view id,
                                                    const ProgressCallback& progress,
                                                    const std::atomic<bool>& cancel);

// 64 lower-case hexadecimal digits.
CoreResult<std::string> sha256_file(const std::filesystem::path& path);

void report_progress(const ProgressCallback& progress, std::string_view id, std::uint64_t total,
                     DownloadStage stage, std::uint64_t downloaded);

// The client of one download attempt; `cancel` also interrupts a silent server.
http::Agent http_agent(const DownloadSources& sources, const std::atomic<bool>& cancel);

// "{base}/{sha256}/{asset name}".
std::string mirror_address(std::string_view mirror_base, const ModelInfo& model);

}  // namespace core::models
