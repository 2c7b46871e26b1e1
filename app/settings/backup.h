#pragma once
// Backups of damaged files: every one is kept under a name of its own
// ("<file>.bak", then "<file>.bak.1", "<file>.bak.2", ...), the newest few.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace files {

inline constexpr std::size_t kKeptBackups = 5;

// Where the next backup of `file` goes: "<file>.bak" when there is none yet,
// else "<file>.bak.N" with N one above the newest, so no backup is replaced.
std::filesystem::path next_backup_path(const std::filesystem::path& file);

// The backup of `file` with the highest number, if any.
std::optional<std::filesystem::path> newest_backup(const std::filesystem::path& file);

// Removes the regular-file backups of `file` beyond the newest kKeptBackups.
void prune_backups(const std::filesystem::path& file);

}  // namespace files
