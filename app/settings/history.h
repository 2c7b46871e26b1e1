#pragma once
// The history of past dictations: in memory in a HistoryStore, on disk in
// history.jsonl (one compact JSON object per line, oldest first). A new entry
// is added to the file as one more line, so adding costs the same however long
// the history is or whatever its limit; the entries a limit drops stay in the
// file until it holds twice the limit, when it is written anew, after the new
// line is on disk. Every other change rewrites the file whole and atomically.
// Programs of one user that share the file take turns at it, and each change
// first takes in what the others added (history-file.h).
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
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
  // Some of the text may not have been typed: the input method left without
  // telling. Written only when true, so older files read as before.
  bool maybe_undelivered = false;

  bool operator==(const HistoryEntry&) const = default;
};

// The history file as this program last read or wrote it: its device,
// inode and size, and its last bytes, which tell a file written anew that
// got the inode number back from one that was only added to.
struct FileMark {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::string tail;
};

// The entries a search found, as positions in HistoryStore::entries, newest
// first, for the search that comes next: the following pages of the same
// search, or a longer one typed on.
struct SearchMatches {
  std::string needle;
  std::vector<std::size_t> positions;
};

struct HistoryStore {
  HistoryStore(std::filesystem::path path, std::optional<std::uint64_t> keep, std::deque<HistoryEntry> loaded)
      : path(std::move(path)), keep(keep), entries(std::move(loaded)) {
    for (const HistoryEntry& e : entries) ids.insert(e.id);
    file_entries = entries.size();
  }

  const std::filesystem::path path;
  std::mutex mutex;
  // Guarded by mutex:
  std::optional<std::uint64_t> keep;  // none: no limit
  std::deque<HistoryEntry> entries;  // oldest first, ids pairwise different
  std::optional<HistoryEntry> last;   // the last append of this run
  std::unordered_set<std::string> ids;  // of `entries`
  // The file holds more than `entries` (damaged lines, a torn append): the
  // next change rewrites it whole instead of adding a line.
  bool rewrite_file = false;
  // Dictations added since the file last had them all: kept in memory only,
  // while the disk is full for instance.
  std::size_t unwritten = 0;
  // The entries' lines in the file: more than `entries` while it still holds
  // those the limit dropped.
  std::size_t file_entries = 0;
  // Of the last search; dropped by every change of the entries.
  std::optional<SearchMatches> matches;
  // The file as this program last read or wrote it: what another program of
  // this user (another login) added since is read before each change, so no
  // rewrite drops it. None while this program knows of no file.
  std::optional<FileMark> known_file;
  // The entries are still being read from the file: every operation below
  // waits on `loaded` until they are in.
  bool loading = false;
  std::condition_variable loaded;
};

// One page of the history as the History page shows it.
struct HistoryPage {
  std::size_t total = 0;    // all stored entries
  std::size_t matched = 0;  // those the search finds (all without one)
  std::vector<HistoryEntry> entries;  // newest first, from the offset on
};

// The user data directory (or ".local/share") / "quorvane" / "history.jsonl".
std::filesystem::path history_path();

// Never fails. A temporary file of a rewrite cut short (the program killed)
// is removed. Bad lines are skipped and the file is written without them,
// once a copy of it is kept as a new backup (history.jsonl.bak, .bak.1, ...)
// unless the newest backup holds it already; a file that exists but cannot be
// read is moved to a new backup so that no rewrite replaces it. A very large
// file is named in the log.
std::shared_ptr<HistoryStore> load_history(const std::filesystem::path& path, std::optional<std::uint64_t> keep);
// The store at once, loading; load_history runs on a thread of its own and
// hands the entries over (on the caller's thread when none can start). A long
// history then holds up only what needs it.
std::shared_ptr<HistoryStore> load_history_in_background(const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> keep);

// Adds the entry under an id no other entry has.
core::Result<void, std::string> append_entry(HistoryStore& store, HistoryEntry entry);
// At quit: entries that could not be written are tried once more, and the
// log says how many are lost when that fails too. Returns how many are lost.
std::size_t write_unwritten_at_quit(HistoryStore& store);
std::optional<HistoryEntry> last_entry(HistoryStore& store);
// Newest first; the in-memory last entry is not added.
std::vector<HistoryEntry> list_entries(HistoryStore& store);
std::size_t count_entries(HistoryStore& store);
// Up to `limit` of the stored entries that `wanted` keeps, newest first (the
// in-memory last entry is not added). Only those are copied, so a search
// holds no copy of a long history; `wanted` runs with the store's mutex held.
std::vector<HistoryEntry> newest_entries(HistoryStore& store, std::size_t limit,
                                         const std::function<bool(const HistoryEntry&)>& wanted);
// Up to `limit` of the entries whose text holds the query (trimmed, in any
// case; every entry for a blank one), newest first, skipping `offset` of them.
HistoryPage find_entries(HistoryStore& store, std::string_view query, std::size_t offset, std::size_t limit);
// A search reads at most this much of an entry's text (or target client):
// more than a day of dictation, and what one entry costs stays bounded
// however long a damaged or planted line is.
inline constexpr std::size_t kSearchedBytes = std::size_t{1} << 20;
// Whether the first kSearchedBytes of `text` (cut before a character that
// would not fit whole), lower-cased, hold `needle`: lower-cased, not empty.
// The searches of the History page and of AI tools both match this way.
bool holds_folded(std::string_view text, std::string_view needle);
core::Result<void, std::string> clear_history(HistoryStore& store);
core::Result<void, std::string> delete_entry(HistoryStore& store, std::string_view id);
core::Result<void, std::string> set_keep(HistoryStore& store, std::optional<std::uint64_t> keep);

// Steps shared by the operations above.
struct ParsedLines {
  // A deque: a long history grows without copies of itself.
  std::deque<HistoryEntry> entries;
  std::size_t damaged = 0;  // lines skipped that were not blank
};
ParsedLines parse_history_lines(std::string_view text);
// One line's entry, or none when the line breaks the reading rules.
std::optional<HistoryEntry> parse_entry(std::string_view line);
// The compact JSON object, without the line feed.
std::string entry_to_json(const HistoryEntry& entry);
bool trim_to_keep(std::deque<HistoryEntry>& entries, std::optional<std::uint64_t> keep);
core::Result<void, std::string> write_history(const std::filesystem::path& path,
                                              const std::deque<HistoryEntry>& entries);
core::Result<void, std::string> remove_history_file(const std::filesystem::path& path);

}  // namespace settings::history
