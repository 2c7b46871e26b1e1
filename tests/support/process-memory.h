#pragma once
// What another process holds in memory, read from /proc: for the tests and
// benchmarks that bound or report a long-running program's memory.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

struct ProcessMemory {
  long rss_kb = 0;   // VmRSS
  long pss_kb = 0;   // smaps_rollup's Pss
  long heap_kb = 0;  // the resident part of the [heap] mapping: what the main arena holds
};

// Nothing when the process is gone.
std::optional<ProcessMemory> process_memory(pid_t pid);

}  // namespace testing_support
