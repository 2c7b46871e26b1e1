// The entry of the application module (libquorvane-app.so).
#include <cstdio>

#include "app/lib/app-module.h"
#include "app/settings/migrate.h"
#include "core/log.h"

extern "C" __attribute__((visibility("default"))) void quorvane_app_run(lib::Launch* launch) {
  lib::run_application(std::move(*launch));
}

// Runs before logging exists: this module's logger would still write its
// records to standard error, where the move prints its one line. The
// entries' own records of what they wrote stay out of it; a step that failed
// is told there, as the move's own failures are.
extern "C" __attribute__((visibility("default"))) void quorvane_remake_former_entries() {
  core::log::set_backend({[](core::log::Level level, std::string_view) { return level <= core::log::Level::Warn; },
                          [](core::log::Level, std::string_view, std::string_view message) {
                            std::fprintf(stderr, "quorvane: %.*s\n", static_cast<int>(message.size()),
                                         message.data());
                          }});
  settings::remake_former_entries();
}
