// search_history through the control socket of the real program, as an AI
// tool calls it, on a history of 100,000 ordinary dictations: the time of a
// call and the program's peak resident memory over the calls, beside a ping
// (the socket's own cost) in the same run; also sixteen calls at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/mcp/bridge.h"
#include "app/settings/history.h"
#include "bench/whole-process.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

constexpr std::size_t kEntries = 100000;

// VmRSS of a process in MiB.
double rss_mib(pid_t pid) {
  return static_cast<double>(testing_support::proc_number("VmRSS", std::to_string(pid)).value_or(0)) / 1024.0;
}

// One program for every benchmark, with the history written before its start.
struct Program {
  TempDir dir;
  QuorvaneProgram program{dir};
  pid_t pid = -1;

  Program() {
    testing_support::shared_desktop();
    testing_support::write_settings(dir, R"({"onboarding_done": true, "mcp_enabled": true, "history_keep": null})");
    const fs::path history = dir.path() / "data/quorvane/history.jsonl";
    fs::create_directories(history.parent_path());
    std::ofstream out(history, std::ios::binary);
    const char* apps[] = {"gtk3-im:gedit", "gtk3-im:firefox", "gtk3-im:gnome-terminal-server"};
    for (std::size_t i = 0; i < kEntries; ++i) {
      settings::history::HistoryEntry entry;
      entry.id = std::to_string(1700000000000 + i * 60000);
      entry.started_at_ms = 1700000000000 + i * 60000;
      entry.duration_ms = 4000;
      entry.text = "Note " + std::to_string(i) + ": send the weekly report to the team before Friday, then book the room.";
      entry.words = 17;
      entry.target_client = apps[i % 3];
      out << settings::history::entry_to_json(entry) << '\n';
    }
    out.close();
    pid = program.start({});
    if (!program.wait_for_log("mcp: AI tools can use Quorvane", 120s)) pid = -1;
  }
};

Program& program() {
  static auto* p = new Program();
  return *p;
}

// Each iteration makes `at_once` calls at the same time, as `quorvane mcp`'s
// threads can.
void run(benchmark::State& state, const mcp::Request& request, int at_once = 1) {
  Program& p = program();
  if (p.pid < 0) {
    state.SkipWithError("the program did not open its control socket");
    return;
  }
  const double rss_before = rss_mib(p.pid);
  // The peak from here on: the history's load at start set one of its own.
  std::ofstream("/proc/" + std::to_string(p.pid) + "/clear_refs") << "5";
  double most = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<core::Result<nlohmann::json, std::string>>> calls;
    for (int i = 0; i < at_once; ++i) calls.push_back(std::async(std::launch::async, [&] { return mcp::call_app(request); }));
    std::string error;
    for (auto& call : calls) {
      auto reply = call.get();
      if (!reply.ok()) error = reply.error();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    most = std::max(most, bench::peak_rss_mib(p.pid));
  }
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_MiB"] = most;
}

void BM_Ping(benchmark::State& state) { run(state, mcp::Request{mcp::Ping{}}); }
void BM_SearchHistoryMissing(benchmark::State& state) {
  run(state, mcp::Request{mcp::HistoryParams{"nowhere in any note", std::nullopt, std::nullopt}});
}
void BM_SearchHistoryMissingSixteenAtOnce(benchmark::State& state) {
  run(state, mcp::Request{mcp::HistoryParams{"nowhere in any note", std::nullopt, std::nullopt}}, 16);
}
void BM_SearchHistoryOldest(benchmark::State& state) {
  run(state, mcp::Request{mcp::HistoryParams{"note 0:", std::nullopt, 1}});
}
void BM_SearchHistoryNewestHundred(benchmark::State& state) {
  run(state, mcp::Request{mcp::HistoryParams{std::nullopt, std::nullopt, 100}});
}
BENCHMARK(BM_Ping)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHistoryMissing)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHistoryMissingSixteenAtOnce)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHistoryOldest)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHistoryNewestHundred)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
