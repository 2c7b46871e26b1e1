// Start-up before the single-instance guard: what every launch does, the
// second one too, without the toolkit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/lib/lib.h"
#include "app/lib/module.h"
#include "app/logbuf/logbuf.h"
#include "app/rewrite/key-path.h"
#include "app/settings/dirs.h"
#include "app/settings/file-io.h"
#include "app/settings/history.h"
#include "app/settings/migrate.h"
#include "app/settings/settings.h"
#include "app/shortcuts/session.h"
#include "app/voice/fingerprint-path.h"
#include "core/log.h"

namespace lib {
namespace {

namespace fs = std::filesystem;

// The user's download directory: XDG_DOWNLOAD_DIR of user-dirs.dirs, else
// ~/Downloads.
fs::path downloads_dir(const fs::path& home) {
  fs::path config = dirs::config_home().value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
  }
  return home / "Downloads";
}

}  // namespace

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads (engine, sink, tasks) may still run: no static
  // destructors may run under them.
  std::_Exit(status);
}

std::error_code move_file(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::rename(source, target, error);
  if (!error) return {};
  error.clear();
  fs::copy_file(source, target, fs::copy_options::none, error);
  if (!error) fs::permissions(target, fs::status(source).permissions(), error);
  if (error) {
    std::error_code ignored;
    fs::remove(target, ignored);
    return error;
  }
  fs::remove(source, error);
  return error;
}

void restrict_permissions(const std::vector<fs::path>& paths) {
  // Through descriptors opened without following a link, and only for what
  // this user owns: a planted link never passes a mode on to its target.
  for (const fs::path& path : paths) {
    // Only a folder of our own: never a shared parent such as /tmp or the
    // home directory, whatever the paths look like.
    if (path.parent_path().filename() == "quorvane") {
      if (auto dir = files::open_own_dir(path.parent_path())) {
        (void)::fchmod(*dir, 0700);
        ::close(*dir);
      }
    }
    if (auto file = files::open_own_file(path, O_RDONLY)) {
      (void)::fchmod(*file, 0600);
      ::close(*file);
    }
  }
}

void choose_gdk_backend() {
  if (shortcuts::is_wayland() && !std::getenv("GDK_BACKEND") && !std::getenv("QUORVANE_NATIVE_WAYLAND")) {
    ::setenv("GDK_BACKEND", "x11", 1);
  }
}

void move_appimage_out_of_downloads() {
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage) return;
  auto home = dirs::home_dir();
  if (!home) return;
  fs::path image(appimage);
  fs::path parent = image.parent_path();
  fs::path name = image.filename();
  if (parent.empty() || name.empty()) return;
  std::error_code error;
  fs::path canonical_parent = fs::canonical(parent, error);
  if (error) return;
  fs::path canonical_downloads = fs::canonical(downloads_dir(*home), error);
  if (error || canonical_parent != canonical_downloads) return;
  fs::path applications = *home / "Applications";
  fs::path target = applications / name;
  if (fs::exists(fs::symlink_status(target, error))) return;
  fs::create_directories(applications, error);
  if (error) {
    std::fprintf(stderr, "quorvane: could not move %s to %s: %s\n", appimage, applications.c_str(),
                 error.message().c_str());
    return;
  }
  if (std::error_code moved = move_file(image, target)) {
    std::fprintf(stderr, "quorvane: could not move %s to %s: %s\n", appimage, applications.c_str(),
                 moved.message().c_str());
    return;
  }
  std::fprintf(stderr, "quorvane: moved %s to %s\n", appimage, target.c_str());
  ::setenv("APPIMAGE", target.c_str(), 1);
}

void prepare_process() {
  if (settings::move_former_name()) {
    // Rare, and it needs the settings store: the application module has it.
    reinterpret_cast<void (*)()>(load_entry(kAppModule, kRemakeFormerEntries))();
  }
  move_appimage_out_of_downloads();
  restrict_permissions({logbuf::log_path(), settings::settings_path(), settings::history::history_path(),
                        voice::fingerprint_path(), rewrite::key_path()});
  logbuf::init_logging();
  // The data folder is ours alone from the start: the web engine and model
  // downloads would otherwise create it first, with the umask's mode.
  if (auto data = dirs::data_home()) {
    const fs::path folder = *data / "quorvane";
    if (auto made = files::make_private_dir(folder); !made) {
      core::log::warn(kLogTarget, "data folder: {}; the pages keep nothing on disk", made.error().message());
    }
  }
  choose_gdk_backend();
}

void log_start_line() {
  if (core::log::enabled(core::log::Level::Info, kLogTarget)) {
    const char* backend = std::getenv("GDK_BACKEND");
    core::log::info(kLogTarget, "Quorvane {} starting (session {}, GDK_BACKEND={})", kVersion,
                    shortcuts::session_type(), backend ? backend : "");
  }
}

}  // namespace lib
