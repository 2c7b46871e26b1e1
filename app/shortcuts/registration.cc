#include "app/shortcuts/registration.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/lib/app-state.h"

namespace shortcuts {

bool is_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return display != nullptr || (type && std::string_view(type) == "wayland");
}

std::string session_type() {
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) return type;
  return is_wayland() ? "wayland" : "x11";
}

void register_shortcuts(const lib::App& app) {
  lib::ShortcutInfo info;
  info.session_type = session_type();
  info.error = std::getenv("QUORVANE_NO_SHORTCUT") ? "disabled by QUORVANE_NO_SHORTCUT"
                                                   : "global shortcuts are not registered by this program";
  nlohmann::ordered_json payload;
  {
    std::lock_guard lock(app.state->shortcut_mutex);
    info.gnome_binding = app.state->shortcut.gnome_binding;
    app.state->shortcut = info;
    payload = lib::to_json(info);
  }
  app.emit("quorvane://shortcut", payload);
}

void set_escape_shortcut(const lib::App&) {}
void pause_shortcuts(const lib::App&) {}

}  // namespace shortcuts
