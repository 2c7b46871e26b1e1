#pragma once
// What the desktop session offers for typing through IBus, and the warnings
// shown in diagnostics when it falls short.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ime::supervisor {

enum class SessionKind : std::uint8_t { Wayland = 0, X11 = 1, Tty = 2, Unknown = 3 };

struct ImeEnvironment {
  SessionKind session = SessionKind::Unknown;
  bool gnome = false;
  bool ibus_daemon_running = false;
  std::vector<std::string> other_frameworks;  // sorted, each once
  std::optional<std::string> conflict;        // "NAME=value"
};

// Reads the environment and "/proc".
ImeEnvironment probe_environment();

// The processes of `uid` under `proc_dir`: whether one is ibus-daemon, and
// the other input-method frameworks that run.
struct ProcessScan {
  bool ibus_daemon = false;
  std::vector<std::string> other_frameworks;
};
ProcessScan scan_processes(const std::filesystem::path& proc_dir, uid_t uid);

// The ASCII-lower-cased text contains "ibus".
bool mentions_ibus(std::string_view text);

std::vector<std::string> diagnosis_warnings(const ImeEnvironment& environment);

}  // namespace ime::supervisor
