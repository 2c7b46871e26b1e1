/*
 * Finds out why a folder cannot take files and words the note about it, without creating anything.
 */
#include "app/commands/unsaved-note.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/settings/dirs.h"
#include "core/ascii.h"
#include "core/error.h"

namespace commands {

namespace fs = std::filesystem;

std::optional<std::string> unwritable_reason(const fs::path& folder) {
  fs::path at = folder;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    // Climbs only while the path is missing; errors such as ENOTDIR or EACCES are the answer
    // themselves. A path with no relative part, "/" or an empty one, has no parent left to try,
    // which ends the loop.
    if (errno != ENOENT || !at.has_relative_path()) return core::errno_text(errno);
    at = at.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) return core::errno_text(ENOTDIR);
  if (::access(at.c_str(), W_OK) != 0) return core::errno_text(errno);
  return std::nullopt;
}

namespace {

std::string shown(const fs::path& folder) {
  const std::optional<fs::path> home = dirs::home_dir();
  if (!home) return folder.string();
  const fs::path inside = folder.lexically_relative(*home);
  // Compares whole path components: from /home/ann, /home/anna becomes "../anna" and stays as it
  // is, while the home folder itself becomes ".". An empty result means that no relative path
  // exists.
  if (inside.empty() || *inside.begin() == "..") return folder.string();
  return inside == "." ? "~" : "~/" + inside.string();
}

}  // namespace

std::string unsaved_note(const std::vector<UnsavedFiles>& unsaved) {
  std::string what, lines;
  for (const UnsavedFiles& files : unsaved) {
    what += (what.empty() ? "" : " and ") + files.what;
    lines += "\n" + shown(files.folder) + ": " + files.reason;
  }
  // Only the first letter is raised, giving "Settings and history".
  if (!what.empty()) what[0] = ascii::upper(what[0]);
  return what + " not saved" + lines;
}

}  // namespace commands
