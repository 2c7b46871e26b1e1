// The history read beside start-up: a long file costs the start nothing, and
// whatever needs the entries waits for them in the store's operations.
#include <chrono>

#include "app/settings/history.h"
#include "core/log.h"
#include "core/thread.h"

namespace settings::history {

std::shared_ptr<HistoryStore> load_history_in_background(const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> keep) {
  // Starts empty, so the caller gets a usable pointer before the file is read.
  auto store = std::make_shared<HistoryStore>(path, keep, std::deque<HistoryEntry>{});
  // Set before the thread starts; set later, it could overwrite the false that a quick fill
  // leaves.
  store->loading = true;
  // The captured shared_ptr keeps the store alive until the read ends, even if the caller drops
  // its own.
  auto fill = [store, path, keep] {
    const auto started = std::chrono::steady_clock::now();
    // Reads into a separate store without holding the mutex, which is then needed only for the
    // moves.
    std::shared_ptr<HistoryStore> file = load_history(path, keep);
    std::size_t count = 0;
    {
      std::lock_guard lock(store->mutex);
      store->entries = std::move(file->entries);
      store->ids = std::move(file->ids);
      store->rewrite_file = file->rewrite_file;
      store->file_entries = file->file_entries;
      store->known_file = file->known_file;
      // Cleared under the same lock as the moves, so nobody holding the mutex sees loading false
      // with the entries still absent.
      store->loading = false;
      count = store->entries.size();
    }
    store->loaded.notify_all();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    core::log::info(kLogTarget, "history: {} dictation(s) read in {} ms", count, took.count());
  };
  auto started = core::thread::detach("quorvane-history", fill);
  if (!started.ok()) {
    core::log::warn(kLogTarget, "history: no thread to read it beside the start ({}); reading it now",
                    started.error());
    // Runs on the caller's thread, so the store is already filled when it is returned.
    fill();
  }
  return store;
}

}  // namespace settings::history
