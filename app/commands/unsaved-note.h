#pragma once
// The pill's failure when the user's files cannot be written: what was not
// saved, then each folder with the reason the system gives, a line each.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace commands {

struct UnsavedFiles {
  std::string what;  // "settings", "history"
  std::filesystem::path folder;
  std::string reason;
};

// Why a file cannot be made in `folder` now, in the system's words; none
// when it can. A missing folder is asked of the nearest one that exists,
// where it would be made.
std::optional<std::string> unwritable_reason(const std::filesystem::path& folder);

// "Settings not saved\n~/.config/quorvane: Permission denied"; folders under
// the home folder start with "~".
std::string unsaved_note(const std::vector<UnsavedFiles>& unsaved);

}  // namespace commands
