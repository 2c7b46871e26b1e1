// Whole-process figures of the real program with the generated models on a
// private desktop with IBus: start to "ready", to "typing ready" and to the
// model loaded, beside a bare GTK window with one WebKit view started in the
// same run; the memory of every process of the program (main, web processes,
// input-method engine); and `quorvane toggle` from a second launch to the
// dictation's start. Once with an empty history, once with 100 000 entries.
// Then the CPU of every process of the program during a 60 s dictation, with
// the threads that took the most.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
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
using testing_support::QuorvaneProgram;
using testing_support::TempDir;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// VmHWM of a process in MiB (0 when it is gone).
double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      int parent = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) children.emplace(parent, pid);
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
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
    auto started = std::chrono::steady_clock::now();
    pid_t first = program.start({}, {"QUORVANE_LOG=info", "QUORVANE_TEST_AUDIO=" + audio.string()});
    if (!program.wait_for_log(" quorvane_lib: ready", 60s)) {
      state.SkipWithError("the program did not get ready");
      break;
    }
    double ready = ms_since(started);
    state.SetIterationTime(ready / 1000);
    figures["ready_ms"].push_back(ready);
    bool typing = program.wait_for_log("typing ready", 40s);
    figures["typing_ready_ms"].push_back(typing ? ms_since(started) : -1);
    program.wait_for_log("loaded in", 60s);
    figures["model_loaded_ms"].push_back(ms_since(started));
    std::this_thread::sleep_for(500ms);
    double total = 0;
    for (pid_t pid : process_tree(first)) total += peak_rss_mib(pid);
    figures["main_peak_MiB"].push_back(peak_rss_mib(first));
    figures["all_processes_peak_MiB"].push_back(total);

    auto toggled = std::chrono::steady_clock::now();
    if (program.run({"toggle"}) != 0) state.SkipWithError("the second launch failed");
    figures["toggle_launch_ms"].push_back(ms_since(toggled));
    program.wait_for_log("speech session started", 20s);
    figures["toggle_to_session_ms"].push_back(ms_since(toggled));
    program.run({"quit"});
    program.wait(first, 15s);
  }
  for (auto& [name, values] : figures) state.counters[name] = bench::median(values);
  state.counters["ready_over_floor"] = bench::median(figures["ready_ms"]) / bench::median(figures["floor_ready_ms"]);
  state.SetLabel(entries ? "100000 history entries" : "empty history");
}
BENCHMARK(BM_StartToReady)->Arg(0)->Arg(100'000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds (user and system) of one process, or of one of its threads, from
// its stat file; the name is what the kernel keeps (15 bytes).
struct CpuTime {
  std::string name;
  double seconds = 0;
};

CpuTime cpu_time(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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

// The CPU of the whole program (all its processes) over 60 s of dictation, as
// a share of one core; the threads that took the most, by name.
void BM_DictationCpu(benchmark::State& state) {
  constexpr double kSeconds = 60;
  ime::testing::Desktop desktop;
  for (auto _ : state) {
    TempDir dir;
    testing_support::write_settings(dir, R"({"onboarding_done": true})");
    std::filesystem::path audio = write_dictation_minute(dir);
    QuorvaneProgram program(dir);
    pid_t first = program.start({}, {"QUORVANE_LOG=info", "QUORVANE_TEST_AUDIO=" + audio.string()});
    if (!program.wait_for_log("typing ready", 60s) || !program.wait_for_log("loaded in", 60s)) {
      state.SkipWithError("the program did not get ready");
      break;
    }
    if (program.run({"toggle"}) != 0 || !program.wait_for_log("speech session started", 20s)) {
      state.SkipWithError("the dictation did not start");
      break;
    }
    auto before = thread_times(first);
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    auto after = thread_times(first);
    double wall = ms_since(started) / 1000;
    state.SetIterationTime(wall);
    program.run({"stop"});

    std::map<std::string, double> by_name, by_process;
    double total = 0;
    for (const auto& [key, time] : after) {
      auto was = before.find(key);
      double used = time.seconds - (was == before.end() ? 0 : was->second.seconds);
      by_name[time.name] += used;
      by_process[time.name.substr(0, time.name.find(':'))] += used;
      total += used;
    }
    state.counters["all_processes_core_pct"] = 100 * total / wall;
    for (const auto& [process, used] : by_process) state.counters[process + "_pct"] = 100 * used / wall;
    // The speech runtime's workers are started by the model's loading thread
    // and keep its name.
    state.counters["speech_workers_pct"] = 100 * by_name["quorvane:quorvane-load"] / wall;
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& [name, used] : by_name) ranked.emplace_back(used, name);
    std::sort(ranked.rbegin(), ranked.rend());
    std::string label;
    for (std::size_t i = 0; i < ranked.size() && i < 8; ++i) {
      label += fmt::format("{}{} {:.1f}%", i ? ", " : "", ranked[i].second, 100 * ranked[i].first / wall);
    }
    state.SetLabel(label);
    program.run({"quit"});
    program.wait(first, 15s);
  }
}
BENCHMARK(BM_DictationCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
