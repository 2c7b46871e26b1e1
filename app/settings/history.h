#pragma once
// The history of past dictations: in memory in a HistoryStore, on disk in
// history.jsonl (one compact JSON object per line, oldest first). A new entry
// is added to the file as one more line, so adding costs the same however long
// the history is; every other change rewrites the file whole and atomically.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"

namespace settings::history {

inline constexpr std::string_view kLogTarget = "quorvane_lib::settings::history";

struct HistoryEntry {
  std::string id;
  std::uint64_t started_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string text;
  std::uint64_t words = 0;
  std::optional<std::string> target_client;
  bool undelivered = false;
  std::optional<std::string> spoken;

  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryStore {
  HistoryStore(std::filesystem::path path, std::optional<std::uint64_t> keep, std::vector<HistoryEntry> entries)
      : path(std::move(path)), keep(keep), entries(std::move(entries)) {
    for (const HistoryEntry& e : this->entries) ids.insert(e.id);
  }

  const std::filesystem::path path;
  std::mutex mutex;
  // Guarded by mutex:
  std::optional<std::uint64_t> keep;  // none: no limit
  std::vector<HistoryEntry> entries;  // oldest first, ids pairwise different
  std::optional<HistoryEntry> last;   // the last append of this run
  std::unordered_set<std::string> ids;  // of `entries`
  // The file holds more than `entries` (damaged lines, a torn append): the
  // next change rewrites it whole instead of adding a line.
  bool rewrite_file = false;
  // Dictations added since the file last had them all: kept in memory only,
  // while the disk is full for instance.
  std::size_t unwritten = 0;
};

// The user data directory (or ".local/share") / "quorvane" / "history.jsonl".
std::filesystem::path history_path();

// Never fails. Bad lines are skipped (a copy of the file is kept as a new
// backup, history.jsonl.bak, .bak.1, ..., when any were not blank); a file that
// exists but cannot be read is moved to a new backup so that no rewrite
// replaces it.
std::shared_ptr<HistoryStore> load_history(const std::filesystem::path& path, std::optional<std::uint64_t> keep);

// Adds the entry under an id no other entry has; `added`, when given, gets the
// entry as kept (also when the file could not be written).
core::Result<void, std::string> append_entry(HistoryStore& store, HistoryEntry entry,
                                             HistoryEntry* added = nullptr);
// At quit: entries that could not be written are tried once more, and the
// log says how many are lost when that fails too. Returns how many are lost.
std::size_t write_unwritten_at_quit(HistoryStore& store);
std::optional<HistoryEntry> last_entry(HistoryStore& store);
// Newest first; the in-memory last entry is not added.
std::vector<HistoryEntry> list_entries(HistoryStore& store);
core::Result<void, std::string> clear_history(HistoryStore& store);
core::Result<void, std::string> delete_entry(HistoryStore& store, std::string_view id);
core::Result<void, std::string> set_keep(HistoryStore& store, std::optional<std::uint64_t> keep);

// Steps shared by the operations above.
struct ParsedLines {
  std::vector<HistoryEntry> entries;
  std::size_t damaged = 0;  // lines skipped that were not blank
};
ParsedLines parse_history_lines(std::string_view text);
// One line's entry, or none when the line breaks the reading rules.
std::optional<HistoryEntry> parse_entry(std::string_view line);
// The compact JSON object, without the line feed.
std::string entry_to_json(const HistoryEntry& entry);
bool trim_to_keep(std::vector<HistoryEntry>& entries, std::optional<std::uint64_t> keep);
core::Result<void, std::string> write_history(const std::filesystem::path& path,
                                              const std::vector<HistoryEntry>& entries);
core::Result<void, std::string> remove_history_file(const std::filesystem::path& path);

}  // namespace settings::history
