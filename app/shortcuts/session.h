#pragma once
// The desktop session's type, from the environment alone.
#include <string>

namespace shortcuts {

// WAYLAND_DISPLAY present (even empty), or XDG_SESSION_TYPE exactly "wayland".
bool is_wayland();
// XDG_SESSION_TYPE when set (also empty), else "wayland" or "x11".
std::string session_type();

}  // namespace shortcuts
