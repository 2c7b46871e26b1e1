#pragma once
// Unpacking of a downloaded model archive (tar, bzip2-compressed) into a
// folder: only the files a model needs, never anything outside the folder.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace core::models {

// Extracts the regular files whose path below the archive's top folder is one
// of `required` or lies under "test_wavs/". Links, devices, absolute paths
// and paths with "." or ".." are skipped. Missing required files are not an
// error here; the caller checks them.
CoreResult<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                const std::vector<std::string>& required);

}  // namespace core::models
