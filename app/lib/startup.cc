// Start-up: everything between the command line and the main loop.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/commands/commands.h"
#include "app/context/context.h"
#include "app/lib/actions.h"
#include "app/lib/lib.h"
#include "app/lib/tray.h"
#include "app/logbuf/logbuf.h"
#include "app/settings/dirs.h"
#include "app/settings/file-io.h"
#include "app/settings/history.h"
#include "app/settings/migrate.h"
#include "app/settings/settings.h"
#include "app/shell/shell.h"
#include "app/shell/tray.h"
#include "app/shortcuts/registration.h"
#include "app/voice/voice.h"
#include "core/log.h"

namespace lib {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads (engine, sink, tasks) are still running: no static
  // destructors may run under them.
  std::_Exit(status);
}

bool is_directory(const fs::path& path, struct stat* info) {
  return ::stat(path.c_str(), info) == 0 && S_ISDIR(info->st_mode);
}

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

struct ContextThread {
  std::optional<Context> context;
  std::string panic;
};

void* build_context_body(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  try {
    out->context = build_context(assets::AssetProvider());
  } catch (const std::exception& error) {
    out->panic = error.what();
  } catch (...) {
    out->panic = "unknown error";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and joins it at once.
Context build_context_on_thread() {
  ContextThread result;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, &build_context_body, &result);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fputs("quorvane: unable to create thread with 8MiB stack\n", stderr);
    exit_now(101);
  }
  pthread_setname_np(thread, "quorvane-ctx");
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fprintf(stderr, "quorvane: the generated application context panicked during creation: %s\n",
                 result.panic.c_str());
    exit_now(101);
  }
  return std::move(*result.context);
}

}  // namespace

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
  for (const fs::path& path : paths) {
    struct stat info {};
    fs::path parent = path.parent_path();
    // Only a folder of our own: never a shared parent such as /tmp or the
    // home directory, whatever the paths look like.
    std::error_code error;
    fs::path resolved = fs::canonical(parent, error);
    if (!error && parent.filename() == "quorvane" && resolved.filename() == "quorvane" &&
        is_directory(resolved, &info) && info.st_uid == ::geteuid()) {
      ::chmod(resolved.c_str(), 0700);
    }
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      ::chmod(path.c_str(), 0600);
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

void run(Action action) {
  settings::migrate_former_name();
  move_appimage_out_of_downloads();
  restrict_permissions({logbuf::log_path(), settings::settings_path(), settings::history::history_path(),
                        voice::fingerprint_path()});
  logbuf::init_logging();
  // The data folder is ours alone from the start: the web engine and model
  // downloads would otherwise create it first, with the umask's mode.
  if (auto data = dirs::data_home()) {
    const fs::path folder = *data / "quorvane";
    if (auto made = files::make_private_dir(folder); !made) {
      core::log::warn(kLogTarget, "create {}: {}", folder.string(), made.error());
    }
  }
  choose_gdk_backend();
  if (core::log::enabled(core::log::Level::Info, kLogTarget)) {
    const char* backend = std::getenv("GDK_BACKEND");
    core::log::info(kLogTarget, "Quorvane {} starting (session {}, GDK_BACKEND={})", kVersion,
                    shortcuts::session_type(), backend ? backend : "");
  }

  Context context = build_context_on_thread();
  shell::Shell shell(shell_config(context));

  // The single-instance guard comes first: a second launch hands its words
  // over and ends here, before any display work.
  std::function<void(std::vector<std::string>)> hand_over = [&hand_over](std::vector<std::string> words) {
    if (auto app = registered_app()) {
      on_second_instance(*app, words);
    } else {
      // Set-up has not run yet: try again on the next turn of the loop.
      shell::post_main([&hand_over, words] { hand_over(words); });
    }
  };
  if (!shell.claim_single_instance(shell::process_words(),
                                   [&hand_over](std::vector<std::string> words, std::string) { hand_over(words); })) {
    exit_now(0);
  }
  // Only the primary: a second launch stays easy to interrupt while it hands over.
  quit_on_signals();
  // The global-shortcut, clipboard and updater plug-ins register nothing;
  // the clipboard is the shell's own.
  shell.set_command_handler(&commands::dispatch_command);
  shell::add_menu_event_handler([](const std::string& id) {
    if (auto app = registered_app()) on_menu_event(*app, id);
  });
  shell.set_window_destroyed_handler(&commands::window_destroyed);
  if (auto display = shell.open_display(); !display.ok()) {
    std::fprintf(stderr, "error while building Quorvane: %s\n", display.error().c_str());
    exit_now(101);
  }
  shell::post_main([action] {
    if (auto ready = setup(action); !ready.ok()) {
      core::log::error(kLogTarget, "set-up failed: {}", ready.error());
      std::fprintf(stderr, "error while building Quorvane: %s\n", ready.error().c_str());
      exit_now(101);
    }
  });
  exit_now(shell.run());
}

}  // namespace lib
