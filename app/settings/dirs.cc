/*
 * Looks up the user's base directories from the environment, falling back to a path under the home
 * directory. The home directory in turn falls back to the password database, and the result is
 * empty only when both sources fail.
 */
#include "app/settings/dirs.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace dirs {
namespace {

std::optional<std::filesystem::path> xdg(const char* variable, const char* under_home) {
  // An empty or relative value is treated as unset.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the default size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing user is reported as success with found left null, so both are checked. pw_dir points
  // into buffer, and the returned path copies it out in time.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return std::filesystem::path(tmp);
  return "/tmp";
}

}  // namespace dirs
