#pragma once
// Putting a verified update in place of the running AppImage.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace updates {

// The AppImage of a download: the bytes themselves, or from a gzip-compressed
// tar archive the first regular file named "*.AppImage", whatever folder the
// archive puts it in.
core::Result<std::string, std::string> appimage_from_download(std::string download);

// Writes a temporary file beside `target` (mode 0755, synced) and renames it
// over the target: the old file stays whole until the new one is complete.
core::Result<void, std::string> install_appimage(const std::filesystem::path& target, std::string_view contents);

}  // namespace updates
