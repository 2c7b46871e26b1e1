// The entry of the application module (libquorvane-app.so).
#include "app/lib/app-module.h"
#include "app/settings/migrate.h"

extern "C" __attribute__((visibility("default"))) void quorvane_app_run(lib::Launch* launch) {
  lib::run_application(std::move(*launch));
}

extern "C" __attribute__((visibility("default"))) void quorvane_remake_former_entries() {
  settings::remake_former_entries();
}
