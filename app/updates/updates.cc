#include "app/updates/updates.h"

#include <cstdlib>

#include "app/lib/app-state.h"
#include "core/log.h"

namespace updates {
namespace {

constexpr const char* kTarget = "quorvane_lib::updates";

}  // namespace

bool updates_available() { return std::getenv("APPIMAGE") != nullptr; }

void start_updater(const lib::App&) {
  if (!updates_available()) {
    core::log::info(kTarget, "updates: not running from an AppImage or app bundle, no update checks");
  } else {
    core::log::info(kTarget, "updates: no update feed is configured, no update checks");
  }
}

void check_now(const lib::App&) {
  if (!updates_available()) {
    core::log::info(kTarget, "updates: not running from an AppImage or app bundle, nothing to check");
  } else {
    core::log::info(kTarget, "updates: no update feed is configured, nothing to check");
  }
}

nlohmann::ordered_json update_status() {
  return {{"state", updates_available() ? "idle" : "unavailable"}};
}

void restart_to_update(const lib::App& app) {
  if (controller::is_session_active(app.state->controller)) {
    core::log::info(kTarget, "updates: restart postponed, dictation in progress");
    return;
  }
  // No update can have been installed: there is nothing to restart into.
  core::log::info(kTarget, "updates: no update is waiting");
}

}  // namespace updates
