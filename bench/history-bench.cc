// Loading a history of 100 000 entries, in this process and in a fresh one
// (this program started again to load it once), and appending one to it
// (which rewrites the whole file), with the memory they take; loading lines
// that share a start time and need new ids.
#include <benchmark/benchmark.h>

#include <fstream>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/settings/history.h"
#include "bench/history-samples.h"
#include "bench/whole-process.h"
#include "core/log.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
namespace history = settings::history;

constexpr std::size_t kEntries = 100'000;

// Heap bytes in use (small blocks and mapped ones), in MiB.
double heap_mib() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}


const fs::path& history_file() {
  static testing_support::TempDir dir;
  static fs::path path = [] {
    fs::path p = dir / "history.jsonl";
    // Line by line, so that making the file does not raise the peak figures.
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < kEntries; ++i) out << history::entry_to_json(bench::typical_entry(i)) << '\n';
    return p;
  }();
  return path;
}

void BM_LoadHistory(benchmark::State& state) {
  const fs::path& path = history_file();
  double peak_before = bench::peak_rss_mib(getpid());
  double held = 0;
  for (auto _ : state) {
    double before = heap_mib();
    auto store = history::load_history(path, std::nullopt);
    held = heap_mib() - before;
    benchmark::DoNotOptimize(store);
  }
  state.counters["entries"] = static_cast<double>(kEntries);
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  state.counters["store_heap_MiB"] = held;
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib(getpid());
  state.counters["peak_before_MiB"] = peak_before;
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond);

constexpr const char* kLoadOnce = "--load-once";

// A fresh process: no allocator, page or parser state of earlier loads. It
// prints the load's own milliseconds; the whole process and its peak come
// from outside.
void BM_LoadHistoryFreshProcess(benchmark::State& state) {
  const fs::path& path = history_file();
  testing_support::TempDir dir;
  const std::string out = (dir / "load.txt").string();
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), kLoadOnce, path.string()};
  std::vector<std::string> env = bench::environment_with({});
  std::vector<double> load_ms, process_ms, peak;
  for (auto _ : state) {
    bench::ProcessRun run = bench::run_process(argv, env, out);
    if (run.status != 0) state.SkipWithError("the fresh process failed");
    load_ms.push_back(std::stod(testing_support::read_file(out)));
    process_ms.push_back(run.wall_ms);
    peak.push_back(run.peak_mib);
    state.SetIterationTime(load_ms.back() / 1000);
  }
  state.counters["load_ms"] = bench::median(load_ms);
  state.counters["process_ms"] = bench::median(process_ms);
  state.counters["peak_rss_MiB"] = bench::median(peak);
}
BENCHMARK(BM_LoadHistoryFreshProcess)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int load_once(const char* path) {
  auto started = std::chrono::steady_clock::now();
  auto store = history::load_history(path, std::nullopt);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  benchmark::DoNotOptimize(store);
  std::printf("%.3f\n", ms);
  return 0;
}

void BM_AppendEntry(benchmark::State& state) {
  testing_support::TempDir dir;
  fs::path path = dir / "history.jsonl";
  fs::copy_file(history_file(), path);
  auto store = history::load_history(path, std::nullopt);
  std::size_t next = kEntries;
  for (auto _ : state) {
    auto appended = history::append_entry(*store, bench::typical_entry(next++));
    if (!appended.ok()) state.SkipWithError(appended.error().c_str());
  }
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib(getpid());
}
BENCHMARK(BM_AppendEntry)->Unit(benchmark::kMillisecond);

// Loading lines that all share one start time, half without an id and half
// with the same one: every line after the first needs an id of its own.
void BM_LoadSharedStartTimes(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  testing_support::TempDir dir;
  const fs::path path = dir / "history.jsonl";
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    history::HistoryEntry e = bench::typical_entry(0);
    e.id = i % 2 ? "" : "same";
    text += history::entry_to_json(e) + "\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    testing_support::write_file(path, text);
    state.ResumeTiming();
    auto store = history::load_history(path, std::nullopt);
    benchmark::DoNotOptimize(store);
  }
  state.counters["entries"] = static_cast<double>(lines);
}
BENCHMARK(BM_LoadSharedStartTimes)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kLoadOnce) == 0) return load_once(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
