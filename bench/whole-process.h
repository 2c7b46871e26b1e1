#pragma once
// Whole-process figures for the benchmarks: a command run to its end, timed
// from the spawn to the reaping, with its peak memory from the kernel's
// accounting; and two commands run in turn, A B A B ..., with the ratio taken
// pair by pair so that a drift of the machine's speed cancels out.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench-support.h"

extern char** environ;

namespace bench {

struct ProcessRun {
  double wall_ms = 0;
  double peak_mib = 0;
  int status = -1;
};

// The environment of this process with "NAME=value" entries put over it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    std::string name = text.substr(0, text.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs argv to its end with standard output and error sent to files (or
// /dev/null when empty). fork, not vfork: the peak is then the child's own.
inline ProcessRun run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& out_file = "", const std::string& err_file = "") {
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  ProcessRun run;
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file.empty() ? "/dev/null" : err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// When the first log line holding `text` was written, in ms after `started`,
// from the line's own stamp ("HH:MM:SS.mmm ..."); -1 without such a line.
inline double logged_ms(const std::string& log, std::string_view text, std::chrono::system_clock::time_point started) {
  std::size_t found = log.find(text);
  if (found == std::string::npos) return -1;
  std::size_t line = log.rfind('\n', found);
  line = line == std::string::npos ? 0 : line + 1;
  int hours = 0, minutes = 0, seconds = 0, ms = 0;
  if (std::sscanf(log.c_str() + line, "%d:%d:%d.%d", &hours, &minutes, &seconds, &ms) != 4) return -1;
  constexpr long long kDay = 86'400'000;
  long long stamp = ((hours * 60LL + minutes) * 60 + seconds) * 1000 + ms;
  long long start = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() % kDay;
  return static_cast<double>((stamp - start + kDay) % kDay);
}

struct Pairing {
  double a_ms = 0;  // medians
  double b_ms = 0;
  double ratio = 0;  // median of a/b pair by pair
  double a_peak_mib = 0;
  double b_peak_mib = 0;
  bool ok = true;  // every run ended with its expected status
};

// One warm-up of each, then `runs` pairs.
inline Pairing pair_runs(const std::vector<std::string>& a, int a_status, const std::vector<std::string>& b,
                         int b_status, const std::vector<std::string>& env, int runs = 20) {
  run_process(a, env);
  run_process(b, env);
  std::vector<double> a_ms, b_ms, ratios, a_peak, b_peak;
  Pairing pairing;
  for (int i = 0; i < runs; ++i) {
    ProcessRun ra = run_process(a, env);
    ProcessRun rb = run_process(b, env);
    pairing.ok = pairing.ok && ra.status == a_status && rb.status == b_status;
    a_ms.push_back(ra.wall_ms);
    b_ms.push_back(rb.wall_ms);
    ratios.push_back(ra.wall_ms / rb.wall_ms);
    a_peak.push_back(ra.peak_mib);
    b_peak.push_back(rb.peak_mib);
  }
  pairing.a_ms = median(a_ms);
  pairing.b_ms = median(b_ms);
  pairing.ratio = median(ratios);
  pairing.a_peak_mib = median(a_peak);
  pairing.b_peak_mib = median(b_peak);
  return pairing;
}

}  // namespace bench
