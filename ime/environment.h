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
  bool ibus_daemon_running = false;  // this session's, on its bus
  std::vector<std::string> other_frameworks;  // sorted, each once
  std::optional<std::string> conflict;        // "NAME=value"
};

// Reads the environment and "/proc", and asks the session bus whether this
// session's ibus-daemon runs. Blocking.
ImeEnvironment probe_environment();

// Whether org.freedesktop.IBus has an owner on the session bus: the
// ibus-daemon of this session. One of another login of the same user, or left
// from an earlier session, sits on another bus. Blocking, at most 2 s.
bool session_ibus_daemon_running();

// The other input-method frameworks that run as `uid`, found under `proc_dir`.
struct ProcessScan {
  std::vector<std::string> other_frameworks;
};
ProcessScan scan_processes(const std::filesystem::path& proc_dir, uid_t uid);

// The ASCII-lower-cased text contains "ibus".
bool mentions_ibus(std::string_view text);

std::vector<std::string> diagnosis_warnings(const ImeEnvironment& environment);

}  // namespace ime::supervisor
