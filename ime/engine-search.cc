/*
 * Locates the two things needed to start the engine: its script and a Python interpreter that can
 * run it. Both searches walk an ordered candidate list, with environment overrides ahead of the
 * built-in places, and the first candidate that passes wins. A script passes by being a regular
 * file, an interpreter by exiting with 0 from a short probe. The probe's patience is measured
 * against processor time read from /proc, so a slow but busy interpreter gets longer than a stuck
 * one.
 */
#include "ime/engine-search.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ime/process.h"
#include "ime/runtime.h"
#include "ime/text.h"

namespace ime::supervisor {

namespace {

// stat follows symbolic links, so a link to a regular file passes, while a directory does not.
bool regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

// The processor time a process has used so far, in clock ticks; -1 when it
// cannot be read.
long long cpu_ticks(std::uint32_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it do not.
  const auto name_end = stat.rfind(')');
  // A process that is already gone leaves the string empty, which ends here too.
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  // State, parent, group, session, terminal, its group, flags and four fault
  // counts come before the user and system times.
  for (int field = 0; field < 11; ++field) fields >> skipped;
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) return -1;
  return user + system;
}

// Waits for the probe to end while it keeps working; nothing when it was
// given up.
async::Task<std::optional<process::Exit>> wait_while_working(process::Child& child, std::chrono::milliseconds limit) {
  Runtime* runtime = Runtime::current();
  // With a limit of 1000 ms the child is looked at every 200 ms. Below 5 ms the division gives
  // zero, hence the floor of 1 ms.
  const auto step = std::max(limit / 5, std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  auto last_worked = started;
  long long ticks = cpu_ticks(child.pid());
  while (true) {
    auto exit = co_await runtime->with_timeout(child.wait(), step);
    if (exit) co_return exit;
    const auto now = std::chrono::steady_clock::now();
    const long long now_ticks = cpu_ticks(child.pid());
    if (now_ticks != ticks) {
      ticks = now_ticks;
      last_worked = now;
    }
    // The first test gives up on an idle probe, the second on one that stays busy without ever
    // ending. Both are checked once per step, so giving up can come somewhat after the limit.
    if (now - last_worked >= limit || now - started >= limit * kProbeLimitsInAll) co_return std::nullopt;
  }
}

}  // namespace

std::string SetupError::text() const {
  if (kind == Kind::ScriptNotFound) return fmt::format("engine script not found (looked in: {})", places);
  return "no python3 with the IBus GObject introspection bindings found; install python3-gi and gir1.2-ibus-1.0";
}

std::vector<std::filesystem::path> engine_script_candidates() {
  std::vector<std::filesystem::path> places;
  if (auto path = utf8_env("QUORVANE_IME_ENGINE")) places.emplace_back(*path);
  if (auto appdir = utf8_env("APPDIR")) places.push_back(std::filesystem::path(*appdir) / "usr/share/quorvane" / kEngineScriptName);
  if (auto dir = executable_dir()) {
    // For a binary in /opt/q/bin this gives /opt/q/bin/../share/quorvane, the layout of an
    // installed prefix.
    places.push_back(*dir / "../share/quorvane" / kEngineScriptName);
    places.push_back(*dir / kEngineScriptName);
  }
  places.push_back(std::filesystem::path("/usr/share/quorvane") / kEngineScriptName);
  places.push_back(std::filesystem::path("/usr/local/share/quorvane") / kEngineScriptName);
  return places;
}

core::Result<std::filesystem::path, SetupError> find_engine_script() {
  auto places = engine_script_candidates();
  std::string tried;
  for (const auto& place : places) {
    if (regular_file(place)) return place;
    if (!tried.empty()) tried += ", ";
    tried += place.string();
  }
  return core::err(SetupError::script_not_found(tried));
}

std::vector<std::string> python_candidates() {
  std::vector<std::string> names;
  if (auto chosen = utf8_env("QUORVANE_PYTHON")) names.push_back(*chosen);
  names.emplace_back("/usr/bin/python3");
  // Newest first, from python3.20 down to python3.8.
  for (int minor = 20; minor >= 8; --minor) names.push_back(fmt::format("/usr/bin/python3.{}", minor));
  names.emplace_back("python3");
  return names;
}

async::Task<std::optional<std::string>> find_python(std::chrono::milliseconds probe_limit) {
  for (const auto& candidate : python_candidates()) {
    // Only absolute paths can be ruled out by a file check; the bare "python3" goes straight to
    // the spawn.
    if (!candidate.empty() && candidate.front() == '/') {
      std::error_code error;
      if (!std::filesystem::exists(candidate, error)) continue;
    }
    process::Command probe;
    // -I makes Python ignore PYTHON* variables and the user's site directory, so neither can sway
    // the probe.
    probe.argv = {candidate, "-I", "-c", kBindingsProbe};
    probe.unset_env = process::scrubbed_variables();
    auto child = process::Child::spawn(probe);
    if (!child.ok()) continue;
    auto exit = co_await wait_while_working(child.value(), probe_limit);
    if (!exit) {
      // A hung probe would otherwise stay behind as a process of ours.
      child.value().kill();
      co_await child.value().wait();
      continue;
    }
    // A probe ended by a signal fails like one with a nonzero code, and the next candidate is
    // tried.
    if (exit->exited && exit->code == 0) co_return candidate;
  }
  co_return std::nullopt;
}

}  // namespace ime::supervisor
