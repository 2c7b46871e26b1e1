// Whole-process figures of the real program with the generated models on a
// private desktop with IBus: start to "ready", to "typing ready" and to the
// model loaded, beside a bare GTK window with one WebKit view started in the
// same run; the memory of every process of the program (main, web processes,
// input-method engine); and `quorvane toggle` from a second launch to the
// dictation's start. Once with an empty history, once with 100 000 entries.
// Then the CPU and the Pss of every process of the program during a 60 s
// dictation into a focused field with the pill shown, beside a bare view
// animating the pill's bars, with the threads that took the most.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/settings/history.h"
#include "bench/whole-process.h"
#include "ime/testing/desktop.h"
#include "tests/support/quorvane-program.h"
#include "tests/support/test-audio.h"

namespace {

using namespace std::chrono_literals;
using testing_support::process_tree;
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Start to "ready" of the bare GTK window with one WebKit view, read from its
// output the way the program's log is read.
double floor_ready_ms(const TempDir& dir) {
  const std::string out = (dir / "floor.txt").string();
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 1);
    std::string floor = (testing_support::binary_dir() / "bench/floor-webview").string();
    execl(floor.c_str(), floor.c_str(), nullptr);
    _exit(127);
  }
  double ready = -1;
  while (ms_since(started) < 30000) {
    std::string text = testing_support::read_file(out);
    if (ready < 0 && text.find("ready") != std::string::npos) ready = ms_since(started);
    if (text.find("loaded") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ready;
}

void write_history(const TempDir& dir, std::size_t entries) {
  std::filesystem::create_directories(dir / "data/quorvane");
  std::ofstream out(dir / "data/quorvane/history.jsonl", std::ios::binary);
  for (std::size_t i = 0; i < entries; ++i) {
    settings::history::HistoryEntry e;
    e.id = std::to_string(1'700'000'000'000 + i);
    e.started_at_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    e.duration_ms = 4200;
    e.text = "This is a typical dictation of about two dozen words, typed into an editor.";
    e.words = 14;
    e.target_client = "gtk3-im:gedit";
    out << settings::history::entry_to_json(e) << '\n';
  }
}

void BM_StartToReady(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  ime::testing::Desktop desktop;
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    TempDir dir;
    std::filesystem::path audio = testing_support::prepare_dictation(dir, {"hello", "world"});
    write_history(dir, entries);
    figures["floor_ready_ms"].push_back(floor_ready_ms(dir));

    QuorvaneProgram program(dir);
    auto started = std::chrono::system_clock::now();
    pid_t first = program.start({}, {"QUORVANE_LOG=info", "QUORVANE_TEST_AUDIO=" + audio.string()});
    // The lines come in any order: each is timed by its own stamp once all
    // are there.
    if (!program.wait_for_log(" quorvane_lib: ready", 60s)) {
      state.SkipWithError("the program did not get ready");
      break;
    }
    program.wait_for_log("typing ready", 40s);
    program.wait_for_log("loaded in", 60s);
    const std::string log = program.log();
    double ready = bench::logged_ms(log, " quorvane_lib: ready", started);
    state.SetIterationTime(ready / 1000);
    figures["ready_ms"].push_back(ready);
    figures["typing_ready_ms"].push_back(bench::logged_ms(log, "typing ready", started));
    figures["model_loaded_ms"].push_back(bench::logged_ms(log, "loaded in", started));
    std::this_thread::sleep_for(500ms);
    double total = 0;
    for (pid_t pid : process_tree(first)) total += bench::peak_rss_mib(pid);
    figures["main_peak_MiB"].push_back(bench::peak_rss_mib(first));
    figures["all_processes_peak_MiB"].push_back(total);

    auto toggled = std::chrono::steady_clock::now();
    auto toggled_at = std::chrono::system_clock::now();
    if (program.run({"toggle"}) != 0) state.SkipWithError("the second launch failed");
    figures["toggle_launch_ms"].push_back(ms_since(toggled));
    program.wait_for_log("speech session started", 20s);
    figures["toggle_to_session_ms"].push_back(bench::logged_ms(program.log(), "speech session started", toggled_at));
    program.run({"quit"});
    program.wait(first, 15s);
  }
  for (auto& [name, values] : figures) state.counters[name] = bench::median(values);
  state.counters["ready_over_floor"] = bench::median(figures["ready_ms"]) / bench::median(figures["floor_ready_ms"]);
  state.SetLabel(entries ? "100000 history entries" : "empty history");
}
BENCHMARK(BM_StartToReady)->Arg(0)->Arg(100'000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Start to "ready" with an empty history and with 100 000 entries, taken in
// turn with the floor in each round, so that the machine's load weighs on
// all three alike; and to the history read, which goes on beside the start.
void BM_StartToReadyByHistorySize(benchmark::State& state) {
  ime::testing::Desktop desktop;
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    figures["floor_ready_ms"].push_back(-1);
    for (std::size_t entries : {std::size_t{0}, std::size_t{100'000}}) {
      TempDir dir;
      std::filesystem::path audio = testing_support::prepare_dictation(dir, {"hello"});
      write_history(dir, entries);
      if (entries == 0) figures["floor_ready_ms"].back() = floor_ready_ms(dir);
      QuorvaneProgram program(dir);
      auto started = std::chrono::system_clock::now();
      pid_t first = program.start({}, {"QUORVANE_LOG=info", "QUORVANE_TEST_AUDIO=" + audio.string()});
      if (!program.wait_for_log(" quorvane_lib: ready", 60s)) {
        state.SkipWithError("the program did not get ready");
        return;
      }
      // An earlier build read the history before "ready" and said nothing of it.
      const bool read_said = program.wait_for_log(" dictation(s) read in ", 20s);
      const std::string log = program.log();
      const std::string name = entries ? "100000" : "empty";
      const double ready = bench::logged_ms(log, " quorvane_lib: ready", started);
      figures["ready_" + name + "_ms"].push_back(ready);
      figures["history_read_" + name + "_ms"].push_back(
          read_said ? bench::logged_ms(log, " dictation(s) read in ", started) : ready);
      program.run({"quit"});
      program.wait(first, 15s);
    }
    state.SetIterationTime(figures["ready_100000_ms"].back() / 1000);
  }
  for (auto& [name, values] : figures) state.counters[name] = bench::median(values);
  const double empty = bench::median(figures["ready_empty_ms"]), full = bench::median(figures["ready_100000_ms"]);
  state.counters["100000_over_empty"] = full / empty;
  state.counters["100000_over_floor"] = full / bench::median(figures["floor_ready_ms"]);
}
BENCHMARK(BM_StartToReadyByHistorySize)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds (user and system) of one process, or of one of its threads, from
// its stat file; the name is what the kernel keeps (15 bytes).
struct CpuTime {
  std::string name;
  double seconds = 0;
};

CpuTime cpu_time(const std::string& stat_path) {
  // A thread that ends while its file is read fails the read (ESRCH), which
  // an iterator over the stream would throw: read_file gives what it got.
  std::string text = testing_support::read_file(stat_path);
  std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  CpuTime time{text.substr(open + 1, close - open - 1), 0};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);
  }
  time.seconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return time;
}

// Every thread of the process tree, keyed by "pid/tid".
std::map<std::string, CpuTime> thread_times(pid_t root) {
  std::map<std::string, CpuTime> times;
  for (pid_t pid : process_tree(root)) {
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(task.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        CpuTime time = cpu_time(task + "/" + entry->d_name + "/stat");
        time.name = cpu_time("/proc/" + std::to_string(pid) + "/stat").name + ":" + time.name;
        times[std::to_string(pid) + "/" + entry->d_name] = time;
      }
      closedir(dir);
    }
  }
  return times;
}

// 60 s of dictation as a user gives it: four words (2 s), then 2 s of pause.
std::filesystem::path write_dictation_minute(const TempDir& dir) {
  using testing_support::ToneBurst;
  std::vector<float> samples = testing_support::silence(0.5);
  const std::vector<ToneBurst> phrase = {{"hello"}, {"world"}, {"one"}, {"two"}};
  for (int i = 0; i < 15; ++i) {
    testing_support::append(samples, testing_support::tone_words(phrase, 1, 1).samples);
    testing_support::append(samples, testing_support::silence(2.0));
  }
  testing_support::append(samples, testing_support::silence(10.0));
  testing_support::write_wav(dir / "minute.wav", samples);
  return dir / "minute.wav";
}

constexpr double kDictationSeconds = 60;
// Process names as the kernel keeps them (15 bytes).
constexpr std::string_view kWebProcess = "WebKitWebProces";
constexpr std::string_view kNetworkProcess = "WebKitNetworkPr";

// What a process tree used over a stretch of time: CPU seconds by process
// name and by "process:thread" name, the wall time, the sum of the peaks,
// and the largest sum of Pss seen, of the whole tree and by process name.
struct Usage {
  std::map<std::string, double> by_process, by_thread, peak_pss_by_process;
  double total = 0, wall = 0, peak_mib = 0, peak_pss_mib = 0;
  double pct(double seconds) const { return 100 * seconds / wall; }
  double process_pct(std::string_view name) const {
    auto found = by_process.find(std::string(name));
    return found == by_process.end() ? 0 : pct(found->second);
  }
};

// One reading of the tree's Pss into the usage's peaks.
void read_pss(pid_t root, Usage& usage) {
  double total = 0;
  std::map<std::string, double> by_process;
  for (pid_t pid : process_tree(root)) {
    double pss = bench::pss_mib(pid);
    total += pss;
    by_process[cpu_time("/proc/" + std::to_string(pid) + "/stat").name] += pss;
  }
  usage.peak_pss_mib = std::max(usage.peak_pss_mib, total);
  for (const auto& [name, pss] : by_process) {
    usage.peak_pss_by_process[name] = std::max(usage.peak_pss_by_process[name], pss);
  }
}

Usage measure(pid_t root, double seconds) {
  auto before = thread_times(root);
  auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
  Usage usage;
  // The kernel keeps no peak of Pss: it is read four times a second.
  for (auto now = started; now < until; now = std::chrono::steady_clock::now()) {
    read_pss(root, usage);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(250ms, until - now));
  }
  auto after = thread_times(root);
  usage.wall = ms_since(started) / 1000;
  for (const auto& [key, time] : after) {
    auto was = before.find(key);
    double used = time.seconds - (was == before.end() ? 0 : was->second.seconds);
    usage.by_thread[time.name] += used;
    usage.by_process[time.name.substr(0, time.name.find(':'))] += used;
    usage.total += used;
  }
  for (pid_t pid : process_tree(root)) usage.peak_mib += bench::peak_rss_mib(pid);
  return usage;
}

// A dictation into a focused GTK field with the pill shown, from the
// program's start to its end; nothing when it did not get going.
std::optional<Usage> dictation_usage(const std::filesystem::path& launcher, std::string* typed) {
  TempDir dir;
  testing_support::write_settings(dir, R"({"onboarding_done": true})");
  std::filesystem::path audio = write_dictation_minute(dir);
  ime::testing::TestApp field({"field:0"});
  QuorvaneProgram program(dir, launcher);
  pid_t first = program.start({}, {"QUORVANE_LOG=info", "QUORVANE_TEST_AUDIO=" + audio.string()});
  std::optional<Usage> usage;
  if (field.ready() && program.wait_for_log("typing ready", 60s) && program.wait_for_log("loaded in", 60s) &&
      field.focus_window("field") && program.run({"toggle"}) == 0 &&
      program.wait_for_log("speech session started", 20s)) {
    usage = measure(first, kDictationSeconds);
    *typed = field.text("field");
    program.run({"stop"});
  }
  program.run({"quit"});
  program.wait(first, 15s);
  return usage;
}

// The bare view animating the pill's bars, the same length.
std::optional<Usage> floor_usage(bool never) {
  TempDir dir;
  const std::string out = (dir / "floor.txt").string();
  std::string floor = (testing_support::binary_dir() / "bench/floor-webview").string();
  std::string seconds = std::to_string(static_cast<int>(kDictationSeconds) + 5);
  pid_t pid = fork();
  if (pid == 0) {
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 1);
    execl(floor.c_str(), floor.c_str(), "bars", seconds.c_str(), never ? "never" : nullptr, nullptr);
    _exit(127);
  }
  std::optional<Usage> usage;
  if (testing_support::eventually([&] { return testing_support::read_file(out).find("loaded") != std::string::npos; },
                                  30s)) {
    std::this_thread::sleep_for(1s);
    usage = measure(pid, kDictationSeconds);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return usage;
}

int rounds() {
  const char* text = std::getenv("QUORVANE_BENCH_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 3;
}

// The CPU of the whole program (all its processes), of its web process and
// of its network process over 60 s of dictation, as a share of one core,
// and the largest Pss of all its processes together, beside the bare
// animated view, round after round in turn so that the shared machine's load falls on
// each alike; medians. QUORVANE_BENCH_BASELINE names a second build's
// launcher (an older commit's build/quorvane) to run in the same rounds;
// QUORVANE_BENCH_ROUNDS the number of rounds (3). The label names the
// threads of this build's program that took the most in the last round,
// and the peak Pss of its processes by name.
void BM_DictationCpu(benchmark::State& state) {
  ime::testing::Desktop desktop;
  const char* baseline = std::getenv("QUORVANE_BENCH_BASELINE");
  std::map<std::string, std::vector<double>> figures;
  Usage last;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      auto keep = [&](const std::string& name, const std::optional<Usage>& usage) {
        if (!usage) return false;
        figures[name + "_core_pct"].push_back(usage->pct(usage->total));
        figures[name + "_web_pct"].push_back(usage->process_pct(kWebProcess));
        figures[name + "_network_pct"].push_back(usage->process_pct(kNetworkProcess));
        figures[name + "_peak_MiB"].push_back(usage->peak_mib);
        figures[name + "_peak_pss_MiB"].push_back(usage->peak_pss_mib);
        return true;
      };
      std::string typed;
      std::optional<Usage> program = dictation_usage(testing_support::binary_dir() / "quorvane", &typed);
      if (!keep("program", program)) {
        state.SkipWithError("the dictation did not get going");
        return;
      }
      last = *program;
      figures["typed_chars"].push_back(static_cast<double>(typed.size()));
      if (baseline) {
        std::string ignored;
        std::optional<Usage> before = dictation_usage(baseline, &ignored);
        if (keep("baseline", before)) {
          figures["program_over_baseline"].push_back(program->total / before->total);
        }
      }
      std::optional<Usage> floor = floor_usage(false);
      if (keep("floor", floor)) figures["program_over_floor"].push_back(program->total / floor->total);
      // The pill paints without GL, as this floor does: the goals are
      // against it, CPU and Pss, round by round.
      std::optional<Usage> floor_no_gl = floor_usage(true);
      if (keep("floor_no_gl", floor_no_gl)) {
        figures["program_cpu_over_floor_no_gl"].push_back(program->total / floor_no_gl->total);
        figures["program_pss_over_floor_no_gl"].push_back(program->peak_pss_mib / floor_no_gl->peak_pss_mib);
      }
    }
    state.SetIterationTime(last.wall);
  }
  for (const auto& [name, values] : figures) state.counters[name] = bench::median(values);
  // The speech runtime's workers are started by the model's loading thread
  // and keep its name.
  state.counters["speech_workers_pct"] = last.pct(last.by_thread["quorvane:quorvane-load"]);
  std::vector<std::pair<double, std::string>> ranked;
  for (const auto& [name, used] : last.by_thread) ranked.emplace_back(used, name);
  std::sort(ranked.rbegin(), ranked.rend());
  std::string label;
  for (std::size_t i = 0; i < ranked.size() && i < 8; ++i) {
    label += fmt::format("{}{} {:.1f}%", i ? ", " : "", ranked[i].second, last.pct(ranked[i].first));
  }
  label += "; peak Pss";
  for (const auto& [name, pss] : last.peak_pss_by_process) label += fmt::format(" {} {:.0f} MiB", name, pss);
  state.SetLabel(label);
}
BENCHMARK(BM_DictationCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
