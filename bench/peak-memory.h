#pragma once
// The peak resident memory of a process, as its /proc status gives it.
#include <sys/types.h>

#include <string>

#include "tests/support/test-support.h"

namespace bench {

// VmHWM of a process in MiB (0 when it is gone).
inline double peak_rss_mib(pid_t pid) {
  return static_cast<double>(testing_support::proc_number("VmHWM", std::to_string(pid)).value_or(0)) / 1024.0;
}

}  // namespace bench
