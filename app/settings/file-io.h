#pragma once
// Small file-system steps shared by the stores: whole-file reads, private
// directories and the files kept in them, which are opened without following
// a link and only when this user owns them (XDG folders may sit in a shared
// folder where another user made them first).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace files {

// Why a file or folder could not be opened, naming it.
struct OpenError {
  std::filesystem::path path;
  int errnum = 0;      // the errno value; 0 when it was refused
  std::string reason;  // the system's text, or why it was refused ("it is a symbolic link")

  bool refused() const { return errnum == 0; }
  // "refused {path}: {reason}" or "{path}: {reason}".
  std::string message() const;
};

// The whole file as bytes; the error is the errno value.
core::Result<std::string, int> read_file(const std::filesystem::path& path);

// Writes the file in place (created with `mode` before the umask, or
// truncated); the error is the errno value.
core::Result<void, int> write_in_place(const std::filesystem::path& path, std::string_view contents,
                                       unsigned mode = 0666);

// An existing folder of this user's own, not a link: a descriptor for the
// caller to close.
core::Result<int, OpenError> open_own_dir(const std::filesystem::path& dir);

// Creates the directory with its missing parents (mode 0777 before the umask),
// then opens it as open_own_dir does and restricts it to 0700 through the
// descriptor: another user's folder, or a link, is refused as found.
core::Result<int, OpenError> open_private_dir(const std::filesystem::path& dir);
core::Result<void, OpenError> make_private_dir(const std::filesystem::path& dir);

// A regular file of this user's own, in a folder of this user's own, neither
// of them a link; `flags` as for open(2) (O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC added), `mode` for O_CREAT. A descriptor for the caller to close.
core::Result<int, OpenError> open_own_file(const std::filesystem::path& path, int flags, unsigned mode = 0600);
// The whole of such a file.
core::Result<std::string, OpenError> read_own_file(const std::filesystem::path& path);

// Creates the directory with its missing parents, modes left to the umask.
core::Result<void, std::string> make_dirs(const std::filesystem::path& dir);

}  // namespace files
