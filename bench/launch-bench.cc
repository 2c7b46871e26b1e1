// Whole-process figures of the launcher, each beside a C floor measured in the
// same run (A B A B ..., 20 pairs after a warm-up, medians and the median of
// the pair-by-pair ratios): the command line's answers, a second launch handing
// its words to a running instance, and `quorvane mcp` up to its answer to
// "initialize"; and a first start up to "ready" beside an earlier build's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/whole-process.h"
#include "tests/support/desktop-session.h"
#include "tests/support/quorvane-program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::binary_dir;
using testing_support::TempDir;

constexpr int kPairs = 20;

std::string program() { return (binary_dir() / "quorvane").string(); }
std::string floor_tool(const char* name) { return (binary_dir() / "bench" / name).string(); }

void report(benchmark::State& state, const bench::Pairing& pairing) {
  if (!pairing.ok) state.SkipWithError("a run ended with an unexpected status");
  state.SetIterationTime(pairing.a_ms / 1000);
  state.counters["quorvane_ms"] = pairing.a_ms;
  state.counters["floor_ms"] = pairing.b_ms;
  state.counters["ratio"] = pairing.ratio;
  state.counters["peak_MiB"] = pairing.a_peak_mib;
  state.counters["floor_peak_MiB"] = pairing.b_peak_mib;
}

// --version, --help and an unknown word, against a C program that prints the
// text the launcher printed, to the same stream, with the same status.
void BM_CommandLine(benchmark::State& state) {
  struct Case {
    const char* label;
    const char* word;
    int fd;
    int status;
  };
  static constexpr Case kCases[] = {{"--version", "--version", 1, 0}, {"--help", "--help", 1, 0},
                                    {"unknown word", "bogus", 2, 2}};
  const Case& c = kCases[state.range(0)];
  TempDir dir;
  const std::string text = (dir / "text").string();
  std::vector<std::string> env = bench::environment_with({});
  std::vector<std::string> launcher{program(), c.word};
  bench::run_process(launcher, env, c.fd == 1 ? text : "", c.fd == 2 ? text : "");
  std::vector<std::string> floor{floor_tool("floor-print"), text, std::to_string(c.fd), std::to_string(c.status)};
  for (auto _ : state) report(state, bench::pair_runs(launcher, c.status, floor, c.status, env, kPairs));
  state.SetLabel(c.label);
}
BENCHMARK(BM_CommandLine)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// `quorvane toggle` and `quorvane stop` handed to a running instance (the
// generated models, a WAV file for the microphone), against a C program
// making the same D-Bus calls with the same words.
void BM_SecondLaunch(benchmark::State& state) {
  const char* word = state.range(0) == 0 ? "toggle" : "stop";
  testing_support::shared_desktop();
  TempDir dir;
  std::filesystem::path audio = testing_support::prepare_dictation(dir, {"hello", "world"});
  testing_support::QuorvaneProgram running(dir);
  std::vector<std::string> extra = running.environment();
  extra.push_back("QUORVANE_LOG=info");
  extra.push_back("QUORVANE_TEST_AUDIO=" + audio.string());
  pid_t first = running.start({}, extra);
  if (!running.wait_for_log(" quorvane_lib: ready", 60s) || !running.wait_for_log("loaded in", 60s)) {
    state.SkipWithError("the program did not get ready");
    return;
  }
  std::vector<std::string> env = bench::environment_with(extra);
  std::vector<std::string> launcher{program(), word};
  std::vector<std::string> floor{floor_tool("floor-handover"), "com.quorvane.app", word};
  for (auto _ : state) report(state, bench::pair_runs(launcher, 0, floor, 0, env, kPairs));
  state.SetLabel(word);
  running.run({"quit"});
  running.wait(first, 15s);
}
BENCHMARK(BM_SecondLaunch)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One start of `launcher` on `dir`'s folders, up to its quit once the model
// has loaded: "ready" by the log's stamp, and the CPU seconds of the program
// and of every program it ran and waited for (gsettings, say).
struct StartRun {
  double ready_ms = -1;
  double cpu_s = 0;
};
StartRun start_to_ready(const std::filesystem::path& launcher, const TempDir& dir,
                        const std::filesystem::path& audio) {
  StartRun run;
  testing_support::QuorvaneProgram program(dir, launcher);
  std::filesystem::remove(dir / "state/quorvane/quorvane.log");
  const auto started = std::chrono::system_clock::now();
  pid_t pid = program.start({}, {"QUORVANE_LOG=info", "QUORVANE_TEST_AUDIO=" + audio.string()});
  if (!program.wait_for_log(" quorvane_lib: ready", 60s) || !program.wait_for_log("loaded in", 60s)) return run;
  run.ready_ms = bench::logged_ms(program.log(), " quorvane_lib: ready", started);
  program.run({"quit"});
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

// Start to "ready" of this build beside another build's launcher
// (QUORVANE_BENCH_BASELINE, an earlier commit's build/quorvane), in turn,
// A B A B ..., 5 pairs after a warm-up of each, with the ratio pair by pair;
// and the CPU of each whole start. Skipped without a baseline.
void BM_StartToReady(benchmark::State& state) {
  const char* baseline = std::getenv("QUORVANE_BENCH_BASELINE");
  if (!baseline) {
    state.SkipWithError("QUORVANE_BENCH_BASELINE names no earlier build's launcher");
    return;
  }
  testing_support::shared_desktop();
  TempDir dir;
  const std::filesystem::path audio = testing_support::prepare_dictation(dir, {"hello", "world"});
  constexpr int kStarts = 5;
  std::vector<double> ready, base_ready, ratios, cpu, base_cpu;
  for (auto _ : state) {
    start_to_ready(program(), dir, audio);
    start_to_ready(baseline, dir, audio);
    for (int i = 0; i < kStarts; ++i) {
      const StartRun a = start_to_ready(program(), dir, audio);
      const StartRun b = start_to_ready(baseline, dir, audio);
      if (a.ready_ms < 0 || b.ready_ms < 0) {
        state.SkipWithError("a start did not get ready");
        return;
      }
      ready.push_back(a.ready_ms);
      base_ready.push_back(b.ready_ms);
      ratios.push_back(a.ready_ms / b.ready_ms);
      cpu.push_back(a.cpu_s);
      base_cpu.push_back(b.cpu_s);
    }
    state.SetIterationTime(bench::median(ready) / 1000);
  }
  state.counters["ready_ms"] = bench::median(ready);
  state.counters["baseline_ready_ms"] = bench::median(base_ready);
  state.counters["ratio"] = bench::median(ratios);
  state.counters["cpu_s"] = bench::median(cpu);
  state.counters["baseline_cpu_s"] = bench::median(base_cpu);
}
BENCHMARK(BM_StartToReady)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// `quorvane mcp` from its start to its answer to "initialize", and its peak
// memory once the client has gone; the floor is the C program printing the
// same answer.
bench::ProcessRun mcp_initialize(std::string* answer) {
  static const std::string kInitialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  int in[2], out[2];
  bench::ProcessRun run;
  if (pipe(in) != 0 || pipe(out) != 0) return run;
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(in[1]);
    close(out[0]);
    execl(program().c_str(), program().c_str(), "mcp", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (write(in[1], kInitialize.data(), kInitialize.size()) != static_cast<ssize_t>(kInitialize.size())) return run;
  std::string line;
  char buffer[4096];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  close(in[1]);
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.status = line.find("\"protocolVersion\"") != std::string::npos && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (answer) *answer = line;
  return run;
}

void BM_McpInitialize(benchmark::State& state) {
  TempDir dir;
  std::string answer;
  mcp_initialize(&answer);
  const std::string text = (dir / "answer").string();
  testing_support::write_file(text, answer);
  std::vector<std::string> floor{floor_tool("floor-print"), text, "1", "0"};
  std::vector<std::string> env = bench::environment_with({});
  for (auto _ : state) {
    std::vector<double> ms, peak, floor_ms, ratios;
    bool ok = true;
    for (int i = 0; i < kPairs; ++i) {
      bench::ProcessRun a = mcp_initialize(nullptr);
      bench::ProcessRun b = bench::run_process(floor, env);
      ok = ok && a.status == 0;
      ms.push_back(a.wall_ms);
      peak.push_back(a.peak_mib);
      floor_ms.push_back(b.wall_ms);
      ratios.push_back(a.wall_ms / b.wall_ms);
    }
    bench::Pairing pairing{bench::median(ms), bench::median(floor_ms), bench::median(ratios), bench::median(peak), 0,
                           ok};
    report(state, pairing);
  }
}
BENCHMARK(BM_McpInitialize)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
