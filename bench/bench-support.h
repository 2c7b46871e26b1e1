#pragma once
// Summaries of timing samples shared by the benchmarks.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The middle sample; the mean of the two middle ones for an even count.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The sample at rank p (0..1) of the sorted samples, rounded down.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace bench
