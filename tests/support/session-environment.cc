/*
 * Cuts the process off from the caller's desktop session by unsetting its variables and pointing
 * HOME at a new temporary folder. leave_session() records that folder and the process that made
 * it, then leaves the removal to an exit handler; remove_own_home() reads the same two values to
 * decide whether the folder is its to delete.
 */
#include "tests/support/session-environment.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {
namespace {

std::filesystem::path own_home;
pid_t home_owner = -1;

bool is_session_variable(std::string_view name) {
  // Knobs of the test run itself, not of the session.
  for (std::string_view kept : {"QUORVANE_TEST_VERBOSE", "QUORVANE_CHROMIUM"}) {
    // Tested before the prefixes, since QUORVANE_ would match these names too.
    if (name == kept) return false;
  }
  for (std::string_view prefix : {"XDG_", "IBUS_", "DBUS_", "QUORVANE_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact :
       {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_SESSION", "GTK_IM_MODULE",
        "QT_IM_MODULE", "XMODIFIERS", "CLUTTER_IM_MODULE", "SDL_IM_MODULE", "GTK_MODULES", "GDK_BACKEND",
        "GSETTINGS_BACKEND"}) {
    if (name == exact) return true;
  }
  return false;
}

}  // namespace

void leave_session() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view line(*entry);
    std::string_view name = line.substr(0, line.find('='));
    if (is_session_variable(name)) names.emplace_back(name);
  }
  // Names are collected first because unsetenv changes the array that the loop above walks.
  for (const std::string& name : names) unsetenv(name.c_str());
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-home-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  own_home = pattern;
  home_owner = getpid();
  std::atexit(remove_own_home);
  setenv("HOME", pattern.c_str(), 1);
}

void remove_own_home() {
  // A forked child inherits both the path and the exit handler; without the pid check its exit
  // would delete the parent's home.
  if (own_home.empty() || getpid() != home_owner) return;
  std::error_code ignored;
  std::filesystem::remove_all(own_home, ignored);
  own_home.clear();
}

bool prerequisites_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace testing_support
