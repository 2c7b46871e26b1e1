#pragma once
// Self-update from the AppImage's release feed. No update is ever found: the
// checks log why, and the status stays idle (or unavailable outside an
// AppImage).
#include <nlohmann/json.hpp>

namespace lib {
struct App;
}

namespace updates {

bool updates_available();
void start_updater(const lib::App& app);
void check_now(const lib::App& app);
// UpdateStatus in its wire form.
nlohmann::ordered_json update_status();
void restart_to_update(const lib::App& app);

}  // namespace updates
