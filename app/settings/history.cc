#include "app/settings/history.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "app/settings/atomic-write.h"
#include "app/settings/backup.h"
#include "app/settings/file-io.h"
#include "app/settings/history-file.h"
#include "core/ascii.h"
#include "core/error.h"
#include "core/folder-lock.h"
#include "core/log.h"
#include "core/strict-json.h"
#include "core/unicode.h"

namespace settings::history {
namespace {

namespace fs = std::filesystem;
using strict_json::Value;

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool read_count(const Value& v, std::uint64_t& out) {
  auto n = v.as_u64();
  if (!n) return false;
  out = *n;
  return true;
}

bool read_optional_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.text;
  return true;
}

void append_count(std::string& out, std::string_view key, std::uint64_t value) {
  out += ',';
  strict_json::append_string(out, key);
  out += ':';
  out += std::to_string(value);
}

// The first of base, base-1, base-2, ... that is not taken, looking from
// suffix `from` on (0: base itself). `from` is left past the one returned, so
// a caller whose taken ids only grow goes on from there next time.
template <class Taken>
std::string first_free(const std::string& base, Taken taken, std::uint64_t& from) {
  if (from == 0) {
    from = 1;
    if (!taken(base)) return base;
  }
  for (;; ++from) {
    std::string candidate = fmt::format("{}-{}", base, from);
    if (!taken(candidate)) {
      ++from;
      return candidate;
    }
  }
}

// Gives each entry with an empty id or one taken by an older entry a new one;
// true when any changed.
bool give_unique_ids(std::deque<HistoryEntry>& entries) {
  bool changed = false;
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size() * 2);
  // Per base, the suffix to try next: lines sharing a start time do not
  // search again through the ids already given to each other.
  std::unordered_map<std::string, std::uint64_t> next_suffix;
  for (HistoryEntry& e : entries) {
    if (e.id.empty() || seen.count(e.id)) {
      const std::string base = std::to_string(e.started_at_ms);
      e.id = first_free(base, [&](const std::string& id) { return seen.count(id) > 0; }, next_suffix[base]);
      changed = true;
    }
    seen.insert(e.id);
  }
  return changed;
}

// The entry's id, or one like it that no entry of the store has.
std::string free_id(const HistoryStore& store, const HistoryEntry& entry) {
  std::uint64_t from = 0;
  return first_free(entry.id.empty() ? std::to_string(entry.started_at_ms) : entry.id,
                    [&](const std::string& id) { return store.ids.count(id) > 0; }, from);
}

// Keeps an unreadable file out of the way of the next rewrite.
void set_aside_unreadable(const fs::path& path, int errnum) {
  fs::path bak = files::next_backup_path(path);
  if (std::rename(path.c_str(), bak.c_str()) == 0) {
    files::prune_backups(path);
    core::log::warn(kLogTarget, "history: cannot read {} ({}); moved it to {}", path.string(),
                    core::errno_text(errnum), bak.string());
  } else {
    core::log::warn(kLogTarget, "history: cannot read {} ({}); moving it aside failed: {}", path.string(),
                    core::errno_text(errnum), core::errno_text(errno));
  }
}

// Drops the oldest entries beyond the limit, with their ids.
bool trim_store(HistoryStore& store) {
  if (!store.keep || store.entries.size() <= *store.keep) return false;
  while (store.entries.size() > *store.keep) {
    store.ids.erase(store.entries.front().id);
    store.entries.pop_front();
  }
  return true;
}

// The file holds twice the limit: time to drop the lines of entries the limit
// let go. Writing it anew only then keeps a full limit's cost per dictation
// that of one line.
bool due_for_compaction(const HistoryStore& store, std::size_t adding) {
  return store.keep && store.file_entries + adding >= 2 * *store.keep;
}

// A history this large takes seconds and much memory to load at each start.
constexpr std::size_t kLargeHistoryBytes = std::size_t{50} << 20;

// Keeps a damaged file as a backup before a rewrite drops its damage, once:
// a file the newest backup holds already (a rewrite that failed since) is not
// copied again, so starts never fill the backups with copies of one damage.
std::string back_up_damaged(const fs::path& path, const std::string& bytes) {
  if (std::optional<fs::path> newest = files::newest_backup(path)) {
    std::error_code error;
    if (fs::file_size(*newest, error) == bytes.size()) {
      auto kept = files::read_file(*newest);
      if (kept && *kept == bytes) return "the file as it was is kept in " + newest->string();
    }
  }
  fs::path bak = files::next_backup_path(path);
  auto copied = files::atomic_write(bak, bytes);
  if (!copied) return "keeping a copy failed: " + copied.error().message();
  files::prune_backups(path);
  return "the file as it was is kept in " + bak.string();
}

// A temporary file of a rewrite that a kill cut short holds dictated text the
// history no longer needs; the folder's lock is held, so it is no other
// program's rewrite under way.
// Removes `path` unless it is a folder, only from a folder of this user's
// own: in another user's folder nothing is the program's to remove. True
// when it was removed.
bool remove_in_own_dir(const fs::path& path) {
  auto dir = files::open_own_dir(path.parent_path());
  if (!dir) return false;
  const std::string name = path.filename().string();
  struct stat st {};
  const bool removed = ::fstatat(*dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                       ::unlinkat(*dir, name.c_str(), 0) == 0;
  ::close(*dir);
  return removed;
}

void remove_cut_rewrite(const fs::path& path) {
  const fs::path tmp = files::temp_path(path);
  if (remove_in_own_dir(tmp)) {
    core::log::info(kLogTarget, "history: removed {}, left by a rewrite that did not finish", tmp.string());
  }
}

// Adds one line to the end of an existing file; fails when there is none.
// After a torn line the new one starts on a line of its own.
core::Result<void, std::string> append_line(const fs::path& path, std::string line) {
  auto opened = files::open_own_file(path, O_RDWR | O_APPEND);
  if (!opened) return core::err(opened.error().message());
  const int fd = *opened;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  if (last != '\n') line.insert(line.begin(), '\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int errnum = n < 0 ? errno : EIO;
      ::close(fd);
      return core::err(fmt::format("write {}: {}", path.string(), core::errno_text(errnum)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::optional<HistoryEntry> parse_entry(std::string_view line) {
  auto parsed = strict_json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  HistoryEntry e;
  static constexpr std::array<std::string_view, 9> kKeys{"id",          "started_at_ms", "duration_ms",
                                                         "text",        "words",         "target_client",
                                                         "undelivered", "spoken",        "maybe_undelivered"};
  std::array<bool, kKeys.size()> seen{};
  for (const strict_json::Member& m : parsed->members) {
    auto found = std::find(kKeys.begin(), kKeys.end(), m.key);
    if (found == kKeys.end()) continue;
    std::size_t index = static_cast<std::size_t>(found - kKeys.begin());
    if (seen[index]) return std::nullopt;
    seen[index] = true;
    const Value& v = m.value;
    bool ok = true;
    switch (index) {
      case 0: ok = v.is_string(); if (ok) e.id = v.text; break;
      case 1: ok = read_count(v, e.started_at_ms); break;
      case 2: ok = read_count(v, e.duration_ms); break;
      case 3: ok = v.is_string(); if (ok) e.text = v.text; break;
      case 4: ok = read_count(v, e.words); break;
      case 5: ok = read_optional_text(v, e.target_client); break;
      case 6: ok = v.is_bool(); if (ok) e.undelivered = v.boolean; break;
      case 7: ok = read_optional_text(v, e.spoken); break;
      case 8: ok = v.is_bool(); if (ok) e.maybe_undelivered = v.boolean; break;
    }
    if (!ok) return std::nullopt;
  }
  return e;
}

ParsedLines parse_history_lines(std::string_view text) {
  ParsedLines result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_entry(line)) {
      result.entries.push_back(std::move(*entry));
    } else if (!blank(line)) {
      ++result.damaged;
    }
  }
  return result;
}

std::string entry_to_json(const HistoryEntry& e) {
  std::string out = "{\"id\":";
  strict_json::append_string(out, e.id);
  append_count(out, "started_at_ms", e.started_at_ms);
  append_count(out, "duration_ms", e.duration_ms);
  out += ",\"text\":";
  strict_json::append_string(out, e.text);
  append_count(out, "words", e.words);
  out += ",\"target_client\":";
  if (e.target_client) {
    strict_json::append_string(out, *e.target_client);
  } else {
    out += "null";
  }
  out += e.undelivered ? ",\"undelivered\":true" : ",\"undelivered\":false";
  if (e.spoken) {
    out += ",\"spoken\":";
    strict_json::append_string(out, *e.spoken);
  }
  if (e.maybe_undelivered) out += ",\"maybe_undelivered\":true";
  out += '}';
  return out;
}

bool trim_to_keep(std::deque<HistoryEntry>& entries, std::optional<std::uint64_t> keep) {
  if (!keep || entries.size() <= *keep) return false;
  entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(*keep));
  return true;
}

core::Result<void, std::string> write_history(const fs::path& path, const std::deque<HistoryEntry>& entries) {
  std::string contents;
  contents.reserve(entries.size() * 160);
  for (const HistoryEntry& e : entries) {
    contents += entry_to_json(e);
    contents += '\n';
  }
  auto written = files::atomic_write(path, contents);
  if (!written) return core::err(std::move(written.error().reason));
  return {};
}

core::Result<void, std::string> remove_history_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::err(fmt::format("remove {}: {}", path.string(), core::errno_text(errno)));
  }
  return {};
}

std::shared_ptr<HistoryStore> load_history(const fs::path& path, std::optional<std::uint64_t> keep) {
  const core::FolderLock lock(path.parent_path());
  remove_cut_rewrite(path);
  std::deque<HistoryEntry> entries;
  bool changed = false;
  bool rewrite_file = false;
  std::optional<FileMark> known_file;
  // The file's bytes go before the store is made: a long history is not held twice.
  if (auto bytes = files::read_own_file(path)) {
    known_file = mark_of(path);
    ParsedLines parsed = parse_history_lines(*bytes);
    entries = std::move(parsed.entries);
    if (parsed.damaged > 0) rewrite_file = true;
    if (parsed.damaged > 0 && keep != std::uint64_t{0}) {
      // Written at once without the damaged lines, so the next start finds
      // nothing to back up again; the file as it was is kept first.
      changed = true;
      core::log::warn(kLogTarget, "history: skipped {} damaged line(s) of {}; {}", parsed.damaged, path.string(),
                      back_up_damaged(path, *bytes));
    }
    if (bytes->size() >= kLargeHistoryBytes && keep != std::uint64_t{0}) {
      core::log::warn(kLogTarget,
                      "history: {} is very large ({} MB, {} dictation(s)) and slows every start; a limit in "
                      "Settings, History keeps it small",
                      path.string(), bytes->size() >> 20, entries.size());
    }
  } else if (bytes.error().refused()) {
    core::log::warn(kLogTarget, "history: {}; its entries are not used", bytes.error().message());
  } else if (bytes.error().errnum != ENOENT && keep != std::uint64_t{0}) {
    set_aside_unreadable(path, bytes.error().errnum);
  }
  if (give_unique_ids(entries)) changed = true;
  const std::size_t file_entries = entries.size();
  trim_to_keep(entries, keep);

  auto store = std::make_shared<HistoryStore>(path, keep, std::move(entries));
  store->rewrite_file = rewrite_file;
  store->file_entries = file_entries;
  store->known_file = known_file;
  if (due_for_compaction(*store, 0)) changed = true;
  if (keep == std::uint64_t{0}) {
    (void)remove_in_own_dir(path);
    return store;
  }
  if (changed) {
    std::lock_guard lock(store->mutex);
    if (auto written = write_history(store->path, store->entries); !written) {
      core::log::warn(kLogTarget, "history: rewriting {}: {}", path.string(), written.error());
    } else {
      store->rewrite_file = false;
      store->known_file = mark_of(path);
    }
  }
  return store;
}

namespace {

// The store's mutex, once its entries are in.
std::unique_lock<std::mutex> lock_loaded(HistoryStore& store) {
  std::unique_lock lock(store.mutex);
  store.loaded.wait(lock, [&] { return !store.loading; });
  return lock;
}

// The store's entries over the file; store.mutex and the folder's lock held.
core::Result<void, std::string> write_whole(HistoryStore& store, const core::FolderLock&) {
  auto written = write_history(store.path, store.entries);
  store.rewrite_file = !written.ok();
  if (written.ok()) {
    store.unwritten = 0;
    store.file_entries = store.entries.size();
    store.known_file = mark_of(store.path);
  }
  return written;
}

// Takes in the entries another program of this user wrote to the file since
// this one last read or wrote it, before the dictations only this one holds
// in memory; store.mutex and the folder's lock held. A file written anew by
// the other is taken whole: the entries it left out were dropped there (its
// limit, a deletion). Damaged lines that came along stay in the file until
// its next rewrite.
void catch_up(HistoryStore& store, const core::FolderLock&) {
  std::optional<FileChange> change = read_change(store.path, store.known_file);
  if (!change) return;
  store.known_file = change->now;
  std::deque<HistoryEntry>& theirs = change->lines.entries;
  const std::size_t unwritten = std::min(store.unwritten, store.entries.size());
  if (change->replaced) {
    std::move(store.entries.end() - static_cast<std::ptrdiff_t>(unwritten), store.entries.end(),
              std::back_inserter(theirs));
    store.entries = std::move(theirs);
    store.file_entries = store.entries.size() - unwritten;
    store.ids.clear();
    // The ones only in memory come after the file's; a taken id gets another.
    for (HistoryEntry& e : store.entries) {
      e.id = free_id(store, e);
      store.ids.insert(e.id);
    }
  } else {
    store.file_entries += theirs.size();
    auto at = store.entries.end() - static_cast<std::ptrdiff_t>(unwritten);
    for (HistoryEntry& e : theirs) {
      e.id = free_id(store, e);
      store.ids.insert(e.id);
      at = store.entries.insert(at, std::move(e)) + 1;
    }
  }
  store.matches.reset();
  trim_store(store);
}

// A search reads every byte of the part it searches: the steps below go by
// the C library's memchr and eight bytes at a time, not byte by byte.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, text.data() + i, 8);
    if (eight & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Whether ASCII text holds the lower-cased needle at a place where it has
// `first`, the needle's first letter in one case.
bool holds_from(std::string_view text, std::string_view needle, char first) {
  for (std::size_t at = text.find(first); at != std::string_view::npos && at + needle.size() <= text.size();
       at = text.find(first, at + 1)) {
    std::size_t k = 1;
    while (k < needle.size() && ascii::lower(text[at + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Positions of the entries whose lower-cased text holds the needle, newest
// first; store.mutex held. A needle that holds the last one's searches only
// what that found.
const std::vector<std::size_t>& matching(HistoryStore& store, const std::string& needle) {
  if (store.matches && store.matches->needle == needle) return store.matches->positions;
  std::vector<std::size_t> found;
  auto holds = [&](std::size_t at) { return holds_folded(store.entries[at].text, needle); };
  if (store.matches && needle.find(store.matches->needle) != std::string::npos) {
    for (std::size_t at : store.matches->positions) {
      if (holds(at)) found.push_back(at);
    }
  } else {
    for (std::size_t at = store.entries.size(); at-- > 0;) {
      if (holds(at)) found.push_back(at);
    }
  }
  store.matches = SearchMatches{needle, std::move(found)};
  return store.matches->positions;
}

}  // namespace

bool holds_folded(std::string_view text, std::string_view needle) {
  std::string_view part = text.substr(0, kSearchedBytes);
  // Cut before a character that would not fit whole.
  if (part.size() < text.size()) {
    while (!part.empty() && (static_cast<unsigned char>(text[part.size()]) & 0xC0) == 0x80) part.remove_suffix(1);
  }
  if (!is_ascii(part)) return core::unicode::to_lower(part).find(needle) != std::string::npos;
  const char upper = ascii::upper(needle[0]);
  return holds_from(part, needle, needle[0]) || (upper != needle[0] && holds_from(part, needle, upper));
}

core::Result<void, std::string> append_entry(HistoryStore& store, HistoryEntry entry) {
  auto lock = lock_loaded(store);
  const bool kept = store.keep != std::uint64_t{0};
  std::optional<core::FolderLock> folder;
  if (kept) {
    folder.emplace(store.path.parent_path());
    catch_up(store, *folder);
  }
  entry.id = free_id(store, entry);
  store.last = entry;
  if (!kept) return {};
  std::string line = entry_to_json(entry) + '\n';
  store.ids.insert(entry.id);
  store.entries.push_back(std::move(entry));
  store.matches.reset();
  trim_store(store);
  // The line goes first, so a program killed during a rewrite still has the
  // dictation on disk.
  const bool appended = append_line(store.path, std::move(line)).ok();
  if (appended) {
    ++store.file_entries;
    store.known_file = mark_of(store.path);
  } else {
    ++store.unwritten;
  }
  const bool was_whole = !store.rewrite_file;
  if (appended && was_whole && !due_for_compaction(store, 0)) return {};
  // Twice the limit, a torn line or a missing file: the file is written whole.
  auto written = write_whole(store, *folder);
  if (!appended) return written;
  if (!written.ok()) store.rewrite_file = !was_whole;  // the file is as it was, the new line on it
  return {};
}

std::size_t write_unwritten_at_quit(HistoryStore& store) {
  auto lock = lock_loaded(store);
  if (store.unwritten == 0) return 0;
  const core::FolderLock folder(store.path.parent_path());
  catch_up(store, folder);
  std::size_t kept = std::min(store.unwritten, store.entries.size());
  if (auto written = write_whole(store, folder); !written.ok()) {
    core::log::error(kLogTarget, "history: {} dictation(s) could not be written to {} and are lost: {}", kept,
                     store.path.string(), written.error());
    return kept;
  }
  core::log::info(kLogTarget, "history: wrote the {} dictation(s) kept in memory", kept);
  return 0;
}

std::optional<HistoryEntry> last_entry(HistoryStore& store) {
  auto lock = lock_loaded(store);
  if (store.last) return store.last;
  if (!store.entries.empty()) return store.entries.back();
  return std::nullopt;
}

std::vector<HistoryEntry> list_entries(HistoryStore& store) {
  auto lock = lock_loaded(store);
  return {store.entries.rbegin(), store.entries.rend()};
}

std::vector<HistoryEntry> newest_entries(HistoryStore& store, std::size_t limit,
                                         const std::function<bool(const HistoryEntry&)>& wanted) {
  auto lock = lock_loaded(store);
  std::vector<HistoryEntry> found;
  for (auto it = store.entries.rbegin(); it != store.entries.rend() && found.size() < limit; ++it) {
    if (wanted(*it)) found.push_back(*it);
  }
  return found;
}

std::size_t count_entries(HistoryStore& store) {
  auto lock = lock_loaded(store);
  return store.entries.size();
}

HistoryPage find_entries(HistoryStore& store, std::string_view query, std::size_t offset, std::size_t limit) {
  const std::string needle = core::unicode::to_lower(core::unicode::trim(query));
  auto lock = lock_loaded(store);
  HistoryPage page;
  page.total = store.entries.size();
  // Positions of the matches, newest first: the entries from the newest down
  // without a search.
  const std::vector<std::size_t>* found = needle.empty() ? nullptr : &matching(store, needle);
  page.matched = found ? found->size() : page.total;
  for (std::size_t i = offset; i < page.matched && page.entries.size() < limit; ++i) {
    page.entries.push_back(store.entries[found ? (*found)[i] : page.total - 1 - i]);
  }
  return page;
}

core::Result<void, std::string> clear_history(HistoryStore& store) {
  auto lock = lock_loaded(store);
  store.entries.clear();
  store.ids.clear();
  store.last.reset();
  store.unwritten = 0;
  store.file_entries = 0;
  store.matches.reset();
  return remove_history_file(store.path);
}

core::Result<void, std::string> delete_entry(HistoryStore& store, std::string_view id) {
  auto lock = lock_loaded(store);
  if (store.last && store.last->id == id) store.last.reset();
  if (!store.ids.count(std::string(id))) return {};
  const core::FolderLock folder(store.path.parent_path());
  catch_up(store, folder);
  if (store.ids.erase(std::string(id)) == 0) return {};
  std::erase_if(store.entries, [&](const HistoryEntry& e) { return e.id == id; });
  store.matches.reset();
  return write_whole(store, folder);
}

core::Result<void, std::string> set_keep(HistoryStore& store, std::optional<std::uint64_t> keep) {
  auto lock = lock_loaded(store);
  store.keep = keep;
  store.matches.reset();
  if (keep == std::uint64_t{0}) {
    store.entries.clear();
    store.ids.clear();
    store.unwritten = 0;
    store.file_entries = 0;
    return remove_history_file(store.path);
  }
  // Entries a limit dropped leave the file too when the limit changes: a
  // higher one would otherwise bring them back at the next start.
  const core::FolderLock folder(store.path.parent_path());
  catch_up(store, folder);
  if (!trim_store(store) && store.file_entries <= store.entries.size()) return {};
  return write_whole(store, folder);
}

}  // namespace settings::history
