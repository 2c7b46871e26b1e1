// The entry of the application module (libquorvane-app.so).
#include "app/lib/app-module.h"

extern "C" __attribute__((visibility("default"))) void quorvane_app_run(lib::Launch* launch) {
  lib::run_application(std::move(*launch));
}
