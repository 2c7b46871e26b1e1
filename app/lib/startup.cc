// Start-up of the first instance, in the application module: the generated
// context, the window shell with its handlers, set-up and the main loop.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/commands/commands.h"
#include "app/context/context.h"
#include "app/lib/actions.h"
#include "app/lib/app-module.h"
#include "app/lib/lib.h"
#include "app/lib/tray.h"
#include "app/logbuf/logbuf.h"
#include "app/settings/dirs.h"
#include "app/settings/file-io.h"
#include "app/shell/shell.h"
#include "app/shell/single-instance.h"
#include "core/log.h"

namespace lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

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

// Started from a terminal or a service outside the desktop, most often.
std::string no_display_text() {
  const char* display = std::getenv("DISPLAY");
  const std::string found = display && *display
                                ? std::string("Quorvane could not open the display ") + display +
                                      ": no graphical session answers there"
                                : std::string("No graphical session was found (DISPLAY is not set)");
  return found + ". Start Quorvane from your desktop's menu or a terminal in the desktop, or name the display: "
                 "DISPLAY=:0 quorvane";
}

// The web engine keeps its data in the data folder: one that start-up
// refused (a link, another user's) gets none of it.
bool data_folder_is_own() {
  auto data = dirs::data_home();
  if (!data) return false;
  auto dir = files::open_own_dir(*data / "quorvane");
  if (!dir) return false;
  ::close(*dir);
  return true;
}

}  // namespace

void run_application(Launch launch) {
  // Every dictation makes and frees the voice detector's 7.7 MB buffer. With
  // glibc's sliding threshold the first free moves such blocks into the
  // arenas, and each arena a dictation's threads used kept 15 MB of free top
  // for good. Fixed thresholds hand blocks of 1 MiB and more, and free tops
  // over 128 KiB, back to the system at once.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
  // This module has a logger of its own: it takes over the log, with the
  // lines the start module wrote so far.
  logbuf::init_logging();
  logbuf::keep_earlier_lines(std::move(launch.log_lines));
  const Action action = launch.action;

  Context context = build_context_on_thread();
  shell::Config config = shell_config(context);
  config.web_data_on_disk = data_folder_is_own();
  shell::Shell shell(std::move(config));

  using Reply = shell::SingleInstance::Reply;
  std::function<void(std::vector<std::string>, Reply)> hand_over = [&hand_over](std::vector<std::string> words,
                                                                                   Reply reply) {
    if (auto app = registered_app()) {
      on_second_instance(*app, words, std::move(reply));
    } else {
      // Set-up has not run yet: try again on the next turn of the loop.
      shell::post_main([&hand_over, words, reply] { hand_over(words, reply); });
    }
  };
  launch.guard->set_receiver(
      [&hand_over](std::vector<std::string> words, std::string, Reply reply) { hand_over(words, std::move(reply)); });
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
    // Said once, by the logger, which writes to standard error and the log.
    core::log::error(kLogTarget, "{}", no_display_text());
    exit_now(101);
  }
  shell::post_main([action] {
    if (auto ready = setup(action); !ready.ok()) {
      core::log::error(kLogTarget, "set-up failed: {}", ready.error());
      std::fprintf(stderr, "error while building Quorvane: %s\n", ready.error().c_str());
      exit_now(101);
    }
  });
  const int status = shell.run();
  launch.guard->flush_answers();
  exit_now(status);
}

}  // namespace lib
