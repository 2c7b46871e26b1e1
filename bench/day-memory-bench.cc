// The real program's memory over a day's use: 300 dictations back to back
// with 100,000 kept dictations and the settings window opened every 20. The
// RSS, PSS and main heap after 25, 50, 100, 200 and 300 dictations, and the
// time a dictation took.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>

#include "app/lib/dictation-soak.h"

namespace {

constexpr std::array<int, 5> kAfter = {25, 50, 100, 200, 300};

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

void BM_DayOfDictations(benchmark::State& state) {
  for (auto _ : state) {
    testing_support::TempDir dir;
    lib::testing::DictationSoak soak(dir);
    if (std::string fault = soak.start(); !fault.empty()) {
      state.SkipWithError(fault.c_str());
      return;
    }
    if (auto start = soak.memory()) state.counters["rss_0_MiB"] = mib(start->rss_kb);
    const auto started = std::chrono::steady_clock::now();
    for (int after : kAfter) {
      while (soak.done() < after) {
        if (std::string fault = soak.dictate(); !fault.empty()) {
          state.SkipWithError(fault.c_str());
          return;
        }
      }
      const auto memory = soak.memory().value_or(testing_support::ProcessMemory{});
      const std::string n = std::to_string(after);
      state.counters["rss_" + n + "_MiB"] = mib(memory.rss_kb);
      state.counters["pss_" + n + "_MiB"] = mib(memory.pss_kb);
      state.counters["heap_" + n + "_MiB"] = mib(memory.heap_kb);
    }
    state.counters["dictation_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / kAfter.back();
    if (std::string fault = soak.quit(); !fault.empty()) state.SkipWithError(fault.c_str());
  }
}
BENCHMARK(BM_DayOfDictations)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
