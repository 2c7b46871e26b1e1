/*
 * Collects a process's memory figures from three files under /proc, and gives a result only when
 * all three could be read, as the process may end between the reads.
 */
#include "tests/support/process-memory.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "tests/support/test-support.h"

namespace testing_support {

namespace {

// The Rss of the mapping named `name` in /proc/PID/smaps.
std::optional<long> mapping_rss_kb(const std::string& pid, std::string_view name) {
  std::ifstream in("/proc/" + pid + "/smaps");
  if (!in) return std::nullopt;
  // Field names such as "AnonHugePages:" start with a hex digit too, but have no dash before the
  // first space, so they do not pass for a header.
  bool inside = false;
  long kb = 0;
  for (std::string line; std::getline(in, line);) {
    // A mapping's header starts with its address range: "5581c000-5583d000 rw-p ...".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      inside = line.size() >= name.size() && line.ends_with(name);
    } else if (inside && line.starts_with("Rss:")) {
      long value = 0;
      std::istringstream(line.substr(4)) >> value;
      kb += value;
    }
  }
  // Mappings whose headers end in the same name are added up; with none, the result is 0 and not
  // an empty optional.
  return kb;
}

}  // namespace

std::optional<ProcessMemory> process_memory(pid_t pid) {
  const std::string id = std::to_string(pid);
  auto rss = proc_number("VmRSS", id);
  auto pss = proc_number("Pss", id, "smaps_rollup");
  auto heap = mapping_rss_kb(id, "[heap]");
  if (!rss || !pss || !heap) return std::nullopt;
  return ProcessMemory{*rss, *pss, *heap};
}

}  // namespace testing_support
