/*
 * Renames what the former name left in the configuration, data and state homes, then the log, then
 * deletes the old autostart entry. The order matters: the log is looked up under the new directory
 * name, so its directory has to move first. Only moved directories and the deleted entry decide
 * the result and the printed line; a renamed log alone does not.
 */
#include "app/settings/migrate.h"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/settings/dirs.h"
#include "core/quoted.h"

namespace settings {
namespace {

constexpr std::string_view kFormerName = "ostrimo";
constexpr std::string_view kFormerAutostartEntry = "dev.ostrimo.app.desktop";

}  // namespace

bool move_former_name() {
  namespace fs = std::filesystem;
  std::vector<fs::path> moved;
  for (auto lookup : {dirs::config_home, dirs::data_home, dirs::state_home}) {
    auto base = lookup();
    if (!base) continue;
    fs::path former = *base / std::string(kFormerName);
    fs::path current = *base / "quorvane";
    struct stat st {};
    if (::stat(former.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // lstat counts even a dangling link as present, and errors other than ENOENT also skip the
    // move: rename would silently replace an empty directory.
    if (::lstat(current.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (std::rename(former.c_str(), current.c_str()) == 0) moved.push_back(current);
  }
  if (auto state = dirs::state_home()) {
    fs::path dir = *state / "quorvane";
    (void)std::rename((dir / fmt::format("{}.log", kFormerName)).c_str(), (dir / "quorvane.log").c_str());
  }
  bool autostart_removed = false;
  if (auto config = dirs::config_home()) {
    autostart_removed = ::unlink((*config / "autostart" / std::string(kFormerAutostartEntry)).c_str()) == 0;
  }
  if (moved.empty() && !autostart_removed) return false;

  std::string list = "[";
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (i) list += ", ";
    list += text::quoted_literal(moved[i].native());
  }
  list += "]";
  std::string line = fmt::format("quorvane: moved from {}: {}, autostart {}\n", kFormerName, list, autostart_removed);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return true;
}

}  // namespace settings
