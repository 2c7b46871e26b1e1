#pragma once
// Summaries of timing samples shared by the benchmarks, and a process's
// peak resident memory and its proportional share of memory.
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/test-support.h"

namespace bench {

// The middle sample; the mean of the two middle ones for an even count; 0
// for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The sample at rank p (0..1) of the sorted samples, rounded down.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// VmHWM of a process in MiB (0 when it is gone).
inline double peak_rss_mib(pid_t pid) {
  return static_cast<double>(testing_support::proc_number("VmHWM", std::to_string(pid)).value_or(0)) / 1024.0;
}

// Pss of a process in MiB: its own pages and its share of those it shares,
// so that a sum over processes counts each page once (0 when it is gone).
inline double pss_mib(pid_t pid) {
  return static_cast<double>(
             testing_support::proc_number("Pss", std::to_string(pid), "smaps_rollup").value_or(0)) /
         1024.0;
}

}  // namespace bench
