// The control socket's round trip as `quorvane mcp` makes it: a fresh
// connection, one "state" request (the get_state tool) and its reply; alone
// (median and p99 of 1000) and from 32 clients at once (nothing may be lost).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/lib/app-test-support.h"
#include "app/mcp/bridge.h"
#include "app/mcp/control-socket.h"
#include "bench/bench-support.h"
#include "core/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves the control socket for as long as the object lives. The base is built before this
// constructor and destroyed after this destructor, so app exists at both calls.
struct Running : lib::testing::AppOverFakes {
  Running() { mcp::set_enabled(app, true); }
  ~Running() { mcp::set_enabled(app, false); }
};

// Built on the first call and shared by the benchmarks that follow. It is never deleted, so the
// destructor does not run at exit. The silent log backend goes in before the app is built, which
// keeps its start-up messages out too.
Running& running() {
  static Running* r = [] {
    core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                            [](core::log::Level, std::string_view, std::string_view) {}});
    return new Running();
  }();
  return *r;
}

template <class R>
void round_trips(benchmark::State& state, const R& request) {
  running();
  std::vector<double> ms;
  for (auto _ : state) {
    // Only the last iteration's samples reach the counters; with Iterations(1) that is all 1000.
    ms.clear();
    for (int i = 0; i < 1000; ++i) {
      auto start = Clock::now();
      auto reply = mcp::call_app(request);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // This does not leave the inner loop: the remaining calls still run, and the failed call's
      // time is already in ms.
      if (!reply.ok()) state.SkipWithError(reply.error().c_str());
    }
  }
  state.counters["median_ms"] = bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = bench::percentile(ms, 0.99);
}

void BM_StateRoundTrip(benchmark::State& state) { round_trips(state, mcp::Request(mcp::State{})); }
BENCHMARK(BM_StateRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PingRoundTrip(benchmark::State& state) { round_trips(state, mcp::Request(mcp::Ping{})); }
BENCHMARK(BM_PingRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// 32 clients, 100 "state" requests each, all at once.
void BM_ParallelClients(benchmark::State& state) {
  running();
  constexpr int kClients = 32;
  constexpr int kEach = 100;
  std::atomic<int> answered{0};
  // Sized up front so that each thread writes its own slots without a lock: client 2's request 5
  // goes to slot 205.
  std::vector<double> ms(kClients * kEach);
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          auto start = Clock::now();
          if (mcp::call_app(mcp::State{}).ok()) ++answered;
          ms[c * kEach + i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  state.counters["requests"] = kClients * kEach;
  // answered is not reset between iterations, so this count relies on Iterations(1): 3198 answers
  // give 2 dropped.
  state.counters["dropped"] = kClients * kEach - answered.load();
  state.counters["median_ms"] = bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = bench::percentile(ms, 0.99);
}
// Wall time, because this thread mostly waits in join while the clients work.
BENCHMARK(BM_ParallelClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
