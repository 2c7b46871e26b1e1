// The history reader: every entry that reads, written back, reads back the
// same; a loaded store holds pairwise different ids, no more than `keep`
// entries, and a file that reads back to what the store holds. The first
// input byte chooses `keep` (255: no limit).
#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "app/settings/atomic-write.h"
#include "app/settings/file-io.h"
#include "app/settings/history.h"
#include "fuzz/fuzz-file.h"

namespace fs = std::filesystem;
namespace history = settings::history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::optional<std::uint64_t> keep =
      data[0] == 255 ? std::nullopt : std::optional<std::uint64_t>(data[0] % 16);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  for (const history::HistoryEntry& entry : history::parse_history_lines(text).entries) {
    auto again = history::parse_entry(history::entry_to_json(entry));
    FUZZ_CHECK(again && *again == entry);
  }

  static const fuzz::ScratchFolder scratch("history-fuzz");
  const fs::path path = scratch.path() / "history.jsonl";
  fs::remove(path);
  fs::remove(scratch.path() / "history.jsonl.bak");
  if (!files::atomic_write(path, text)) std::abort();
  auto store = history::load_history(path, keep);
  const auto entries = history::list_entries(*store);
  if (keep) FUZZ_CHECK(entries.size() <= *keep);
  std::set<std::string> ids;
  for (const history::HistoryEntry& entry : entries) FUZZ_CHECK(ids.insert(entry.id).second);
  if (keep != std::uint64_t{0}) {
    auto written = files::read_file(path);
    FUZZ_CHECK(written.ok());
    auto reread = history::parse_history_lines(*written).entries;
    FUZZ_CHECK(std::equal(entries.rbegin(), entries.rend(), reread.begin(), reread.end()));
  }
  return 0;
}
