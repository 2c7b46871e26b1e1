#pragma once
// Small file-system steps shared by the stores: whole-file reads and private
// directories.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace files {

// The whole file as bytes; the error is the errno value.
core::Result<std::string, int> read_file(const std::filesystem::path& path);

// Writes the file in place (created with `mode` before the umask, or
// truncated); the error is the errno value.
core::Result<void, int> write_in_place(const std::filesystem::path& path, std::string_view contents,
                                       unsigned mode = 0666);

// Creates the directory with its missing parents (mode 0777 before the umask)
// and restricts the directory itself to 0700; the error is the system's text.
core::Result<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Creates the directory with its missing parents, modes left to the umask.
core::Result<void, std::string> make_dirs(const std::filesystem::path& dir);

}  // namespace files
