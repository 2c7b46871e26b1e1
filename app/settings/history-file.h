#pragma once
// The history file as the programs of one user share it (two logins with one
// home): each change is made under the lock of the file's folder, and what
// another program wrote since this one last read or wrote the file is read
// before a change.
#include <filesystem>
#include <optional>

#include "app/settings/history.h"

namespace settings::history {

// The file as `path` names it now; none when there is no regular file (a
// link is not followed).
std::optional<FileMark> mark_of(const std::filesystem::path& path);

struct FileChange {
  FileMark now;
  // Another file took the known one's place (another program wrote it anew),
  // or it is shorter: `lines` are the whole file. Otherwise they are the
  // lines added past the known size.
  bool replaced = false;
  ParsedLines lines;
};

// What the file holds beyond `known`; none when it holds nothing new or
// there is no file (a link is not followed). The folder's lock is held.
std::optional<FileChange> read_change(const std::filesystem::path& path, const std::optional<FileMark>& known);

}  // namespace settings::history
