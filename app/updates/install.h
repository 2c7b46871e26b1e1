#pragma once
// Putting a verified update in place of the running AppImage.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace updates {

// What a release file is: the AppImage itself, or a gzip-compressed tar
// archive that holds it.
enum class ReleaseForm { AppImage, Archive };

// Writes the AppImage of the download behind `download_fd` (read from its
// start) to a temporary file beside `target` (mode 0755, synced) and renames
// it over the target: the old file stays whole until the new one is complete.
// An AppImage must not be a gzip stream; from an archive it is the first
// regular file named "*.AppImage", whatever folder the archive puts it in,
// unpacked straight into the file. A download of the other form, or an
// archive that is not gzip-compressed tar, is refused and writes nothing.
core::Result<void, std::string> install_download(const std::filesystem::path& target, int download_fd,
                                                 ReleaseForm form);

}  // namespace updates
