// SIGTERM (a session's logout), SIGINT and SIGHUP quit the way `quorvane quit`
// does, on the main loop.
#include <glib-unix.h>

#include <csignal>

#include "app/lib/actions.h"
#include "app/lib/lib.h"
#include "app/shell/shell.h"
#include "core/log.h"

namespace lib {
namespace {

gboolean on_signal(gpointer name) {
  core::log::info(kLogTarget, "{} received", static_cast<const char*>(name));
  if (auto app = registered_app()) {
    quit(*app);
  } else if (shell::Shell* shell = shell::Shell::instance()) {
    shell->exit(0);  // set-up has not run: there is nothing to hand back yet
  }
  // Kept installed: a second signal must not end the quit half-way.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void quit_on_signals() {
  struct Signal {
    int number;
    const char* name;
  };
  static constexpr Signal kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const Signal& signal : kSignals) g_unix_signal_add(signal.number, &on_signal, const_cast<char*>(signal.name));
}

}  // namespace lib
