// How long each of the program's windows stays blank: from the window shown
// (mapped, read from the X server) to its first drawn picture, for the
// onboarding (a new user's start), the settings window (`quorvane open`) and
// the pill (`quorvane toggle`), each beside a bare web view's window of the
// same size started in the same round (bench/floor-webview first-draw), on a
// private desktop with IBus. Rounds in turn, so that the shared machine's
// load falls on both alike; medians, and the median of the ratios round by
// round. QUORVANE_BENCH_ROUNDS sets the rounds (5); QUORVANE_BENCH_BASELINE
// names a second build's launcher (an older commit's build/quorvane) to run
// in the same rounds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "app/lib/first-draw-test-support.h"
#include "bench/bench-support.h"
#include "ime/testing/desktop.h"

namespace {

using namespace std::chrono_literals;
using lib::testing::FirstDrawWatch;

constexpr auto kLimit = 60s;

int rounds() {
  const char* text = std::getenv("QUORVANE_BENCH_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 5;
}

void BM_FirstDraw(benchmark::State& state) {
  const lib::testing::ProgramWindow& window = lib::testing::kProgramWindows[state.range(0)];
  ime::testing::Desktop desktop;
  FirstDrawWatch watch;
  if (!watch.connected()) {
    state.SkipWithError("no X display");
    return;
  }
  const char* baseline = std::getenv("QUORVANE_BENCH_BASELINE");
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      auto floor = lib::testing::floor_first_draw(watch, window.width, window.height, kLimit);
      auto program = lib::testing::program_first_draw(window, watch, kLimit);
      if (!floor || !program) {
        state.SkipWithError(floor ? "the program's window was not shown and drawn" : "the floor was not shown and drawn");
        return;
      }
      figures["shown_to_drawn_ms"].push_back(program->shown_to_drawn_ms());
      figures["asked_to_drawn_ms"].push_back(program->drawn_ms);
      figures["floor_shown_to_drawn_ms"].push_back(floor->shown_to_drawn_ms());
      figures["floor_start_to_drawn_ms"].push_back(floor->drawn_ms);
      figures["over_floor"].push_back(program->shown_to_drawn_ms() / floor->shown_to_drawn_ms());
      if (baseline) {
        if (auto before = lib::testing::program_first_draw(window, watch, kLimit, baseline)) {
          figures["baseline_shown_to_drawn_ms"].push_back(before->shown_to_drawn_ms());
          figures["baseline_asked_to_drawn_ms"].push_back(before->drawn_ms);
          figures["baseline_over_floor"].push_back(before->shown_to_drawn_ms() / floor->shown_to_drawn_ms());
        }
      }
    }
    state.SetIterationTime(bench::median(figures["shown_to_drawn_ms"]) / 1000);
  }
  for (const auto& [name, values] : figures) state.counters[name] = bench::median(values);
  state.SetLabel(window.name);
}
BENCHMARK(BM_FirstDraw)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
