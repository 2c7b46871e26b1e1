#pragma once
// Registering the global shortcuts and the session type they depend on. The
// registration stand-in registers nothing: the shortcut status says why.
#include <string>

namespace lib {
struct App;
}

namespace shortcuts {

// WAYLAND_DISPLAY present (even empty), or XDG_SESSION_TYPE exactly "wayland".
bool is_wayland();
// XDG_SESSION_TYPE when set (also empty), else "wayland" or "x11".
std::string session_type();
// Publishes a shortcut status that names why no shortcut is registered.
void register_shortcuts(const lib::App& app);
void set_escape_shortcut(const lib::App& app);
void pause_shortcuts(const lib::App& app);

}  // namespace shortcuts
