/*
 * Names, finds and prunes numbered backups that sit beside a file. Nothing is recorded elsewhere:
 * each call lists the folder again, reads the numbers out of the names and sorts them, so the
 * highest number stands for the newest backup, whatever the file times say.
 */
#include "app/settings/backup.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files {
namespace {

namespace fs = std::filesystem;

struct Backup {
  std::uint64_t number;  // 0 for "<file>.bak"
  fs::path path;
};

// The number of a backup name of `file`, or none for any other name.
std::optional<std::uint64_t> backup_number(std::string_view name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.empty()) return 0;
  // Accepts only the spelling next_backup_path produces: ".2" gives 2, while ".", ".0" and ".02"
  // are rejected, so no two names share a number.
  if (name.size() < 2 || name.front() != '.' || name[1] == '0') return std::nullopt;
  name.remove_prefix(1);
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  // Trailing characters, as in ".2x", and numbers too large for 64 bits also make it a foreign
  // name.
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// Newest first.
std::vector<Backup> backups_of(const fs::path& file) {
  std::vector<Backup> found;
  const std::string prefix = file.filename().string() + ".bak";
  std::error_code error;
  // A folder that can't be opened yields no entries, the same as having no backups.
  for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path(), error)) {
    if (auto number = backup_number(entry.path().filename().string(), prefix)) found.push_back({*number, entry.path()});
  }
  std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.number > b.number; });
  return found;
}

}  // namespace

fs::path next_backup_path(const fs::path& file) {
  fs::path path = file;
  path += ".bak";
  std::vector<Backup> existing = backups_of(file);
  if (existing.empty()) return path;
  // Counts on from the highest number, not from gaps left by pruning: with .bak.2 and .bak.6
  // present, the next is .bak.7.
  path += "." + std::to_string(existing.front().number + 1);
  return path;
}

std::optional<fs::path> newest_backup(const fs::path& file) {
  std::vector<Backup> existing = backups_of(file);
  if (existing.empty()) return std::nullopt;
  return existing.front().path;
}

void prune_backups(const fs::path& file) {
  std::vector<Backup> existing = backups_of(file);
  // With .bak and .bak.1 to .bak.6 present, 6 down to 2 stay and the last two go. Entries that
  // aren't regular files also take up kept places.
  for (std::size_t i = kKeptBackups; i < existing.size(); ++i) {
    std::error_code error;
    // A folder that stood where the file belongs is not ours to delete.
    if (fs::is_regular_file(fs::symlink_status(existing[i].path, error))) fs::remove(existing[i].path, error);
  }
}

}  // namespace files
