/*
 * Gathers what decides whether typing through IBus can work, and turns it into warnings for the
 * user. The facts come from environment variables, a question to the session bus and a walk
 * through the process table; probe_environment() collects them in one struct. The session kind and
 * the desktop must be known before the conflict check, which depends on both. diagnosis_warnings()
 * works from that struct alone, so it can be run on made-up values. A source that cannot be read
 * counts as "not running" or "nothing found" and does not fail the probe.
 */
#include "ime/environment.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "ime/dbus.h"
#include "ime/text.h"

namespace ime::supervisor {

namespace {

// Treats a variable that is set but empty like an unset one, so clearing GTK_IM_MODULE to "" is
// not reported as a conflict.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = utf8_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool set_and_non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Changes only A-Z, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside that
// range and pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// XDG_SESSION_TYPE decides if it is exactly one of the three known words; any other value falls
// through to the display variables. WAYLAND_DISPLAY is asked first because a Wayland session
// usually sets DISPLAY as well, for Xwayland, and would otherwise be taken for X11.
SessionKind session_kind() {
  if (auto type = utf8_env("XDG_SESSION_TYPE")) {
    if (*type == "x11") return SessionKind::X11;
    if (*type == "tty") return SessionKind::Tty;
    if (*type == "wayland") return SessionKind::Wayland;
  }
  if (set_and_non_empty("WAYLAND_DISPLAY")) return SessionKind::Wayland;
  if (set_and_non_empty("DISPLAY")) return SessionKind::X11;
  return SessionKind::Unknown;
}

bool is_gnome() {
  auto desktop = utf8_env("XDG_CURRENT_DESKTOP");
  if (!desktop || desktop->empty()) return false;
  std::stringstream parts(ascii_upper(*desktop));
  std::string part;
  while (std::getline(parts, part, ':')) {
    if (part == "GNOME") return true;
  }
  return false;
}

// Returns the first setting that sends apps to something other than IBus, as "NAME=value". For
// GTK_IM_MODULE=ibus and QT_IM_MODULE=fcitx5 the loop passes over the first and returns
// "QT_IM_MODULE=fcitx5".
std::optional<std::string> find_conflict(SessionKind session, bool gnome) {
  for (const char* name : {"GTK_IM_MODULE", "QT_IM_MODULE"}) {
    auto value = non_empty_env(name);
    if (!value) continue;
    if (mentions_ibus(*value)) continue;
    // On GNOME's Wayland session this module reaches IBus through the compositor, so it is no
    // conflict there. Elsewhere that route cannot be counted on.
    if (session == SessionKind::Wayland && gnome && *value == "wayland") continue;
    return fmt::format("{}={}", name, *value);
  }
  if (auto value = non_empty_env("XMODIFIERS")) {
    // Without "@im=" the value names no input method, so a plain "fcitx" is ignored.
    if (value->find("@im=") != std::string::npos && !mentions_ibus(*value)) return "XMODIFIERS=" + *value;
  }
  return std::nullopt;
}

constexpr char kIBusName[] = "org.freedesktop.IBus";

// Compared with the whole of a process's comm. Linux cuts that name to 15 bytes, so a longer entry
// added here would never match.
constexpr std::array<std::string_view, 7> kOtherFrameworks = {"fcitx", "fcitx5", "uim-xim", "kime",
                                                              "hime",  "gcin",   "scim"};

}  // namespace

bool mentions_ibus(std::string_view text) { return ascii_lower(text).find("ibus") != std::string::npos; }

ProcessScan scan_processes(const std::filesystem::path& proc_dir, uid_t uid) {
  ProcessScan scan;
  std::error_code error;
  std::filesystem::directory_iterator entries(proc_dir, error);
  if (error) return scan;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names. This drops the rest of /proc, including "self", which
    // would lead to a process already listed by number.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat info {};
    // A process can end between the listing and this call, or before its comm is read. Each such
    // failure skips that entry and lets the scan go on.
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::ifstream comm(entry.path() / "comm");
    if (!comm) continue;
    std::stringstream content;
    content << comm.rdbuf();
    if (comm.bad()) continue;
    // The kernel ends comm with a newline, which would defeat the exact comparison below.
    const std::string command = trim_space(content.str());
    if (std::find(kOtherFrameworks.begin(), kOtherFrameworks.end(), command) != kOtherFrameworks.end()) {
      scan.other_frameworks.push_back(command);
    }
  }
  std::sort(scan.other_frameworks.begin(), scan.other_frameworks.end());
  // unique() removes only neighbouring duplicates and so relies on the sort before it: fcitx5,
  // scim, fcitx5 becomes fcitx5, scim.
  scan.other_frameworks.erase(std::unique(scan.other_frameworks.begin(), scan.other_frameworks.end()),
                              scan.other_frameworks.end());
  return scan;
}

bool session_ibus_daemon_running() {
  auto address = dbus::session_bus_address();
  if (!address.ok()) return false;
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // A private connection, opened for this one question and closed again below. The message-bus
  // flag makes GLib send the Hello that a bus expects before any other call.
  GRef<GDBusConnection> bus = GRef<GDBusConnection>::adopt(
      g_dbus_connection_new_for_address_sync(address.value().c_str(), flags, nullptr, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // With exit-on-close set, GLib would end the whole process if the bus went away.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // NameHasOwner only asks and does not start a service, so the question cannot bring the daemon
  // up. The call takes over the floating argument tuple. On an error or after 2000 ms the reply is
  // null and `owned` stays FALSE.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), dbus::kBusName, dbus::kBusPath, dbus::kBusInterface,
                                                "NameHasOwner", g_variant_new("(s)", kIBusName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return owned;
}

ImeEnvironment probe_environment() {
  ImeEnvironment environment;
  environment.session = session_kind();
  environment.gnome = is_gnome();
  environment.ibus_daemon_running = session_ibus_daemon_running();
  ProcessScan scan = scan_processes("/proc", ::getuid());
  environment.other_frameworks = std::move(scan.other_frameworks);
  environment.conflict = find_conflict(environment.session, environment.gnome);
  return environment;
}

// The order is fixed: daemon, conflict, one line for each framework, then the compositor. A
// default-constructed environment yields just the daemon warning, as its session is Unknown.
std::vector<std::string> diagnosis_warnings(const ImeEnvironment& environment) {
  std::vector<std::string> warnings;
  if (!environment.ibus_daemon_running) {
    warnings.emplace_back(
        "ibus-daemon is not running: Quorvane cannot type. On GNOME it starts with the session; elsewhere run "
        "`ibus-daemon -drx` or select IBus in im-config.");
  }
  if (environment.conflict) {
    warnings.push_back(fmt::format(
        "Another input method framework is configured ({}). Apps will talk to it instead of IBus, so Quorvane "
        "cannot type there. Switch to IBus (im-config -n ibus, or unset the variable).",
        *environment.conflict));
  }
  for (const auto& name : environment.other_frameworks) {
    warnings.push_back(fmt::format("{} is running alongside IBus; apps using it will not receive Quorvane text.", name));
  }
  if (environment.session == SessionKind::Wayland && !environment.gnome) {
    warnings.emplace_back(
        "Wayland session on a non-GNOME compositor: IBus reaches Wayland-native apps only if the compositor bridges "
        "text-input to IBus (KDE needs the IBus Wayland virtual keyboard setting). Untested.");
  }
  return warnings;
}

}  // namespace ime::supervisor
