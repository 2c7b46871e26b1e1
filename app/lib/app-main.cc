// The entry of the application module (libquorvane-app.so).
#include "app/lib/app-module.h"
#include "app/settings/migrate.h"
#include "core/log.h"

extern "C" __attribute__((visibility("default"))) void quorvane_app_run(lib::Launch* launch) {
  lib::run_application(std::move(*launch));
}

// Runs before logging exists: this module's logger would still write to
// standard error, where the move prints its one line and nothing else.
extern "C" __attribute__((visibility("default"))) void quorvane_remake_former_entries() {
  core::log::set_backend({[](core::log::Level, std::string_view) { return false; },
                          [](core::log::Level, std::string_view, std::string_view) {}});
  settings::remake_former_entries();
}
