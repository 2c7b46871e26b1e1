// Whole-process figures of the real program with the generated models on a
// private desktop: start to "ready", peak memory, and a second launch handing
// its words over.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

// VmHWM of a process in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double secs_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_StartToReady(benchmark::State& state) {
  testing_support::shared_desktop();
  double peak = 0, handover = 0;
  for (auto _ : state) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config/quorvane");
    testing_support::write_file(dir / "config/quorvane/settings.json", R"({"onboarding_done": true})");
    QuorvaneProgram program(dir);
    auto started = std::chrono::steady_clock::now();
    pid_t first = program.start({}, {"QUORVANE_LOG=info"});
    if (!program.wait_for_log(" quorvane_lib: ready", 60s)) {
      state.SkipWithError("the program did not get ready");
      break;
    }
    state.SetIterationTime(secs_since(started));
    program.wait_for_log("loaded in", 30s);
    std::this_thread::sleep_for(300ms);
    peak += peak_rss_mib(first);
    auto second = std::chrono::steady_clock::now();
    if (program.run({"stop"}) != 0) state.SkipWithError("the second launch failed");
    handover += secs_since(second) * 1000;
    program.run({"quit"});
    program.wait(first, 15s);
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peak / runs;
  state.counters["second_launch_ms"] = handover / runs;
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
