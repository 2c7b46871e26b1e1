// The History page's cost and a finished dictation's, side by side, for
// histories of 0, 1 000, 10 000 and 100 000 entries, with no limit and with a
// limit of 10 000 (full from 10 000 entries on); the empty history is the
// floor. Per row: the page's first request answered and encoded as the shell
// sends it, a search for a word in one entry in ten, and finishing a
// dictation through the application's host (history entry, file, event):
// its median, its worst, and the mean in the time column.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "app/commands/bodies.h"
#include "app/lib/app-state.h"
#include "app/lib/dictation-host.h"
#include "app/settings/history.h"
#include "bench/bench-support.h"
#include "bench/history-samples.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
namespace history = settings::history;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLimit = 10'000;
// The first screen of the page and a little more.
constexpr int kPageEntries = 60;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One entry in ten holds the word searched for.
history::HistoryEntry sample(std::size_t i) {
  history::HistoryEntry e = bench::typical_entry(i);
  if (i % 10 == 0) e.text += " Marmalade.";
  return e;
}

// The page's request, encoded the way the shell answers it; its size in bytes.
std::size_t answer(const lib::App& app, const std::string& query) {
  shell::Invocation call{"settings", "list_history",
                         {{"query", query}, {"offset", 0}, {"limit", kPageEntries}}};
  shell::CommandResult result = commands::body_list_history(app, call);
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["ok"] = std::move(result.value());
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

void BM_HistoryPageAndDictation(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  const std::optional<std::uint64_t> keep = state.range(1) ? std::optional<std::uint64_t>(kLimit) : std::nullopt;
  testing_support::TempDir dir;
  const fs::path path = dir / "history.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < entries; ++i) out << history::entry_to_json(sample(i)) << '\n';
  }
  auto app_state = std::make_shared<lib::AppState>();
  app_state->history = history::load_history(path, keep);
  app_state->settings.history_keep = keep;
  // Events are encoded as the shell does before it hands them to the pages.
  lib::App app{app_state, [](std::string_view, const nlohmann::ordered_json& payload) {
                 benchmark::DoNotOptimize(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
               }};
  lib::Host host(app);

  std::vector<double> open_ms, search_ms;
  std::size_t reply_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    auto started = Clock::now();
    reply_bytes = answer(app, "");
    open_ms.push_back(ms_since(started));
    started = Clock::now();
    benchmark::DoNotOptimize(answer(app, i % 2 ? "marmalade" : "marmalade."));
    search_ms.push_back(ms_since(started));
  }

  std::vector<double> finish_ms;
  std::size_t next = entries;
  for (auto _ : state) {
    controller::DictationRecord record;
    record.started_at_ms = 1'700'000'000'000 + next++;
    record.duration_ms = 4200;
    record.text = sample(0).text;
    record.target_client = "gtk3-im:gedit";
    auto started = Clock::now();
    host.finished(record);
    finish_ms.push_back(ms_since(started));
    state.SetIterationTime(finish_ms.back() / 1000);
  }
  state.counters["kept"] = static_cast<double>(history::list_entries(*app_state->history).size());
  state.counters["open_page_ms"] = bench::median(open_ms);
  state.counters["reply_KiB"] = static_cast<double>(reply_bytes) / 1024.0;
  state.counters["search_ms"] = bench::median(search_ms);
  state.counters["finish_ms"] = bench::median(finish_ms);
  state.counters["finish_max_ms"] = *std::max_element(finish_ms.begin(), finish_ms.end());
}
BENCHMARK(BM_HistoryPageAndDictation)
    ->ArgNames({"entries", "limit"})
    ->ArgsProduct({{0, 1'000, 10'000, 100'000}, {0, 1}})
    // A full limit writes the file anew once in as many dictations: the
    // mean (the time column) takes that in.
    ->Iterations(static_cast<benchmark::IterationCount>(kLimit))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
