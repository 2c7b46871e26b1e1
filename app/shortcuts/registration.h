#pragma once
// The global shortcuts: registering the dictation and "Write like me"
// shortcuts on the X11 grab or the portal, turning presses and releases into
// dictation actions, the Escape grab, and the shortcut status.
#include <string>

#include "app/lib/app-state.h"
#include "app/shortcuts/facility.h"
#include "app/shortcuts/portal.h"
#include "app/shortcuts/session.h"

namespace lib {

// Ends the previous portal task and every grab, then registers anew and
// publishes the status.
void register_shortcuts(const App& app);
// Releases every grab while a shortcut is recorded (not on the portal).
void pause_shortcuts(const App& app);
// The facility's handler.
void on_global_shortcut(const App& app, const shortcuts::Hotkey& shortcut, shortcuts::KeyState state);
void handle_shortcut_event(const App& app, shortcuts::KeyState state, bool write_like_me);
void stop_if_active(const App& app, StopMarker trigger);
// Grabs Escape while a dictation runs (with pill_close on) or is rewritten.
void set_escape_shortcut(const App& app);
void emit_shortcut_info(const App& app, const ShortcutInfo& info);
// Logs and publishes a portal task's outcome over the base status.
void report_portal_binding(const App& app, const ShortcutInfo& base, const shortcuts::portal::Outcome& outcome);

}  // namespace lib
