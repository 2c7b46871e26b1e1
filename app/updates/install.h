#pragma once
// Putting a verified update in place of the running AppImage.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace updates {

// Writes the AppImage of a download to a temporary file beside `target`
// (mode 0755, synced) and renames it over the target: the old file stays
// whole until the new one is complete. The AppImage is the download itself,
// or from a gzip-compressed tar archive the first regular file named
// "*.AppImage", whatever folder the archive puts it in; it is unpacked
// straight into the file, never held in memory.
core::Result<void, std::string> install_download(const std::filesystem::path& target, std::string_view download);

}  // namespace updates
