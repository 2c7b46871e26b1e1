/*
 * Tells the session type from environment variables read afresh on each call.
 */
#include "app/shortcuts/session.h"

#include <cstdlib>
#include <string_view>

namespace shortcuts {

bool is_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return display != nullptr || (type && std::string_view(type) == "wayland");
}

std::string session_type() {
  // With "x11" here and WAYLAND_DISPLAY set, this returns "x11" though is_wayland() is true.
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) return type;
  return is_wayland() ? "wayland" : "x11";
}

}  // namespace shortcuts
