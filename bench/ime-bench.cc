// Typing a 50-word dictation into one GTK field in one run: through the
// engine's CommitFor alone, through the text sink's path as a dictation takes
// it (the focus asked, then the commit), and as key presses with `xdotool
// type` (its default 12 ms between keys, and no delay). Each figure is the
// time from the call until the field holds the whole text; the ratios follow
// the table.
//
// Needs what the desktop tests need (Xvfb, dbus-daemon, ibus-daemon, xdotool,
// /usr/bin/python3 with the GTK and IBus bindings).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "app/sink/sink.h"
#include "ime/client.h"
#include "ime/runtime.h"
#include "ime/supervisor.h"
#include "ime/testing/desktop.h"
#include "tests/support/test-support.h"

namespace {

using namespace std::chrono_literals;
using ime::async::Task;
using Clock = std::chrono::steady_clock;

const std::string kDictation =
    "so the plan for next week is simple we finish the draft on monday send it to the team for review on tuesday "
    "collect their notes by wednesday evening fold the changes in on thursday and then on friday we publish the "
    "final version and take the afternoon off to celebrate";  // 50 words

struct Bench {
  ime::testing::Desktop desktop;
  std::unique_ptr<ime::testing::TestApp> app;
  std::shared_ptr<ime::Runtime> runtime;
  std::optional<ime::supervisor::Supervisor> supervisor;
  ime::client::ImeClient client;
  std::string context_id;
  std::uint64_t serial = 0;  // of the last write
  testing_support::ScopedEnv engine_env{"QUORVANE_IME_ENGINE",
                                        (testing_support::binary_dir() / "quorvane-ibus-engine.py").c_str()};
  testing_support::ScopedEnv python_env{"QUORVANE_PYTHON", nullptr};
  sink::ImeSink sink;

  Bench() {
    app = std::make_unique<ime::testing::TestApp>(std::vector<std::string>{"a:0"});
    if (!app->ready() || !app->focus_window("a")) fail("the GTK window did not come up");
    runtime = ime::Runtime::start("quorvane-ime").value();
    ime::supervisor::ImeEngineLaunch launch;
    launch.engine_script = testing_support::binary_dir() / "quorvane-ibus-engine.py";
    auto started = runtime->block_on(ime::supervisor::start(launch), 30s);
    if (!started || !started->ok()) fail("the engine did not start");
    supervisor.emplace(std::move(started->value()));
    auto bound = runtime->block_on(
        [](ime::supervisor::StatusReceiver status) -> Task<std::optional<ime::client::ImeClient>> {
          auto connection = co_await ime::client::connect_session_bus();
          if (!connection.ok()) co_return std::nullopt;
          auto bound = ime::client::bind(connection.value(), status);
          if (!(co_await ime::client::wait_for_owner(bound, 15s)).ok()) co_return std::nullopt;
          if (!(co_await ime::client::set_active(bound, true)).ok()) co_return std::nullopt;
          co_return bound;
        }(supervisor->status()),
        30s);
    if (!bound || !*bound) fail("the engine did not answer");
    client = **bound;
    ime::testing::eventually([&] {
      auto focus = runtime->block_on(ime::client::get_focus(client), 5s);
      if (focus && focus->ok() && focus->value().has_text_focus) context_id = focus->value().context_id;
      return !context_id.empty();
    });
    if (context_id.empty()) fail("no focused field");
  }

  ~Bench() {
    if (sink) sink::shutdown(sink);
    supervisor.reset();
    runtime->shutdown();
  }

  // The text sink in place of the engine started here: one engine at a time.
  bool start_sink() {
    if (sink) return true;
    supervisor.reset();
    sink = sink::start();
    sink::set_active(sink, true);
    return ime::testing::eventually([&] { return sink::injects(sink) && sink::focus(sink).has_text_focus; }, 30s);
  }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "ime-bench: %s\n", why);
    std::exit(1);
  }

  void clear() {
    app->send("clear a");
    app->wait_for_text("a", "");
  }
};

Bench* bench = nullptr;

void commit_for(benchmark::State& state) {
  for (auto _ : state) {
    bench->clear();
    auto start = Clock::now();
    auto reply = bench->runtime->block_on(
        ime::client::commit_for(bench->client, bench->context_id, kDictation, ++bench->serial), 5s);
    bool typed = reply && reply->ok() && reply->value() == "ok" && bench->app->wait_for_text("a", kDictation, 10s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!typed) state.SkipWithError("CommitFor did not type the text");
  }
}

void sink_commit(benchmark::State& state) {
  if (!bench->start_sink()) {
    state.SkipWithError("the sink did not get ready");
    return;
  }
  for (auto _ : state) {
    bench->clear();
    auto start = Clock::now();
    controller::FocusInfo target = sink::focus(bench->sink);
    bool typed = sink::commit(bench->sink, target, kDictation).outcome == controller::DeliveryOutcome::Ok &&
                 bench->app->wait_for_text("a", kDictation, 10s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!typed) state.SkipWithError("the sink did not type the text");
  }
}

// state.range(0): xdotool's delay between keys in ms, -1 for its default.
void xdotool_type(benchmark::State& state) {
  std::vector<std::string> command{"xdotool", "type"};
  if (state.range(0) >= 0) command.insert(command.end(), {"--delay", std::to_string(state.range(0))});
  command.push_back(kDictation);
  for (auto _ : state) {
    bench->clear();
    auto start = Clock::now();
    bool ran = ime::testing::run_program(command).has_value();
    bool typed = ran && bench->app->wait_for_text("a", kDictation, 60s);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!typed) state.SkipWithError("xdotool did not type the text");
  }
}

BENCHMARK(commit_for)->Name("type_50_words/CommitFor")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(xdotool_type)
    ->Name("type_50_words/xdotool_type")
    ->Arg(-1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(xdotool_type)
    ->Name("type_50_words/xdotool_type_delay_0")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Last: the sink brings up an engine of its own in place of the one above.
BENCHMARK(sink_commit)->Name("type_50_words/sink_focus_commit")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Keeps the table and notes each benchmark's mean for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        means[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> means;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench setup;
  bench = &setup;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each row's mean against the engine's own CommitFor.
  auto mean = [&](std::string_view prefix) -> double {
    for (const auto& [name, ms] : reporter.means) {
      if (name.starts_with(prefix)) return ms;
    }
    return 0;
  };
  const double commit = mean("type_50_words/CommitFor/");
  if (commit > 0) {
    for (std::string_view row : {"sink_focus_commit", "xdotool_type", "xdotool_type_delay_0"}) {
      double ms = mean(fmt::format("type_50_words/{}/", row));
      if (ms > 0) std::printf("50 words: %s %.2f ms = %.1fx CommitFor (%.2f ms)\n", row.data(), ms, ms / commit, commit);
    }
  }
  bench = nullptr;
  benchmark::Shutdown();
  return 0;
}
