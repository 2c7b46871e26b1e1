#pragma once
// Where the engine program and a Python that can run it are found.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "ime/async.h"

namespace ime::supervisor {

inline constexpr char kEngineScriptName[] = "quorvane-ibus-engine.py";
// What an interpreter must import to run the engine.
inline constexpr char kBindingsProbe[] = "import gi; gi.require_version('IBus','1.0'); from gi.repository import IBus";
// A probe that has used no processor time for this long hangs.
inline constexpr std::chrono::seconds kProbeLimit{5};
// A probe still working is waited for up to this many limits in all: on a
// busy machine the import alone can take longer than one.
inline constexpr int kProbeLimitsInAll = 6;

struct SetupError {
  enum class Kind { ScriptNotFound, NoPython };
  Kind kind = Kind::ScriptNotFound;
  std::string places;  // ScriptNotFound: the places tried, joined by ", "

  static SetupError script_not_found(std::string places) { return {Kind::ScriptNotFound, std::move(places)}; }
  static SetupError no_python() { return {Kind::NoPython, {}}; }
  std::string text() const;
};

// The places the engine script is looked for, in order, each only when its
// input exists.
std::vector<std::filesystem::path> engine_script_candidates();
core::Result<std::filesystem::path, SetupError> find_engine_script();

// The interpreters tried, in order (QUORVANE_PYTHON first when set).
std::vector<std::string> python_candidates();
// The first candidate whose probe exits 0. A probe is given up, killed and
// reaped once it has used no processor time for `probe_limit`, or after
// kProbeLimitsInAll limits however busy it is. Loop thread.
async::Task<std::optional<std::string>> find_python(std::chrono::milliseconds probe_limit = kProbeLimit);

}  // namespace ime::supervisor
