#pragma once
// The one way persisted files are written: whole, to "<target>.tmp" (mode 0600,
// in a directory restricted to 0700), synced, then renamed over the target, so
// a reader never sees half a file and a failed write leaves the old one. The
// temporary file is always new: one of ours left behind is removed first, a
// link or another user's file in its place refuses the write.
// Options cover files that are not our private data (a program replaced in
// its own folder).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace files {

struct WriteError {
  // Refused: the directory or the temporary file is a link or another user's.
  enum class Stage { CreateDir, Refused, OpenTemp, Write, Rename };
  Stage stage;
  std::filesystem::path path;  // the directory, the temporary file or the target
  std::string reason;          // the system's error text, or why it was refused

  // "create {dir}: {reason}", "refused {path}: {reason}",
  // "write {tmp}: {reason}", "{reason}" or "rename to {target}: {reason}".
  std::string message() const;
};

struct WriteOptions {
  unsigned mode = 0600;
  // Create the directory when missing and restrict it to 0700, refusing one
  // that is a link or another user's; off: the directory must exist and
  // keeps its mode.
  bool private_dir = true;
  // A failed fsync of the file fails the write, and the directory is synced
  // after the rename; off: syncing is best effort.
  bool durable = false;
};

core::Result<void, WriteError> atomic_write(const std::filesystem::path& target, std::string_view contents,
                                            const WriteOptions& options = {});

// Writes one piece of the contents; false once a write failed.
using PieceWriter = std::function<bool(std::string_view piece)>;
// Hands the contents over in pieces, so they need not be held whole; an error
// text gives up.
using Producer = std::function<core::Result<void, std::string>(const PieceWriter& write)>;

// The same write, with the contents from `produce`. A failed piece fails with
// the system's error; a producer that gives up fails with its text (stage
// Write). Either way the target stays as it was.
core::Result<void, WriteError> atomic_write_from(const std::filesystem::path& target, const Producer& produce,
                                                 const WriteOptions& options = {});

// "<target>.tmp"
std::filesystem::path temp_path(const std::filesystem::path& target);

}  // namespace files
