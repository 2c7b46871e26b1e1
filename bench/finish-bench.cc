// The end of a dictation with a long kept history (history_keep null): from
// the final text to the answer of the next toggle, which starts the next
// dictation, with 1 000, 10 000 and 100 000 entries, beside the same with an
// empty history in the same run; and how far the process's peak memory rose
// meanwhile. The application's own host, history and events, over a fake
// engine and sink that answer at once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "app/lib/app-test-support.h"
#include "app/settings/history.h"
#include "bench/bench-support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A history of `entries` typical dictations, kept without a limit.
std::shared_ptr<settings::history::HistoryStore> long_history(const std::filesystem::path& path,
                                                              std::size_t entries) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < entries; ++i) {
    settings::history::HistoryEntry e;
    e.started_at_ms = 1'600'000'000'000 + i;
    e.id = std::to_string(e.started_at_ms);
    e.duration_ms = 4200;
    e.text = "This is a typical dictation of about two dozen words, typed into an editor.";
    e.words = 14;
    e.target_client = "gtk3-im:gedit";
    out << settings::history::entry_to_json(e) << '\n';
  }
  out.close();
  return settings::history::load_history(path, std::nullopt);
}

void BM_DictationEndToNextToggle(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  lib::testing::AppOverFakes fakes;
  {
    std::lock_guard lock(fakes.state->settings_mutex);
    fakes.state->settings.history_keep = std::nullopt;
  }
  fakes.state->history = long_history(fakes.path("data/quorvane/history.jsonl"), entries);
  fakes.sink->set_focus({"ctx-1", "gtk3-im:gedit", 0, true});
  const controller::Controller& c = fakes.state->controller;
  controller::SessionRequest request;
  request.model_id = "parakeet-en";
  if (!controller::toggle(c, request, false).ok()) {
    state.SkipWithError("the first dictation did not start");
    return;
  }

  // Ends the running dictation and toggles the next one in; the seconds taken.
  const auto next_dictation = [&]() -> std::optional<double> {
    fakes.clear_events();
    const auto begin = Clock::now();
    fakes.engine->final_text("hello world");
    while (controller::is_session_active(c)) {
    }
    const bool started = controller::toggle(c, request, false).ok();
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!started) return std::nullopt;
    // The finished run's thread ends with its channel.
    fakes.engine->close(fakes.engine->runs() - 2);
    return took;
  };
  // The first runs start the threads and pools that later ones reuse.
  for (int i = 0; i < 3; ++i) (void)next_dictation();

  std::vector<double> ms;
  const double rss_before = bench::peak_rss_mib(getpid());
  for (auto _ : state) {
    const std::optional<double> took = next_dictation();
    if (!took) {
      state.SkipWithError("the next dictation did not start");
      break;
    }
    state.SetIterationTime(*took);
    ms.push_back(*took * 1000);
  }
  state.counters["median_ms"] = bench::median(ms);
  state.counters["p90_ms"] = bench::percentile(ms, 0.9);
  state.counters["peak_rss_rise_MiB"] = bench::peak_rss_mib(getpid()) - rss_before;
  state.SetLabel(entries ? std::to_string(entries) + " entries kept" : "empty history (the floor)");
}
BENCHMARK(BM_DictationEndToNextToggle)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
