#pragma once
// The global shortcuts: registering the dictation and "Write like me"
// shortcuts on the X11 grab or the portal, turning presses and releases into
// dictation actions, the Escape grab, and the shortcut status.
#include <string>

#include "app/lib/app-state.h"
#include "app/shortcuts/facility.h"
#include "app/shortcuts/portal.h"
#include "app/shortcuts/session.h"

namespace shortcuts {

// Ends the previous portal task and every grab, then registers anew and
// publishes the status.
void register_shortcuts(const lib::App& app);
// Releases every grab while a shortcut is recorded (not on the portal).
void pause_shortcuts(const lib::App& app);
// The facility's handler.
void on_global_shortcut(const lib::App& app, const Hotkey& shortcut, KeyState state);
// Whether a press of `shortcut` talks until its release: a dictation or
// "Write like me" shortcut in hold mode.
bool held_to_talk(const lib::App& app, const Hotkey& shortcut);
void handle_shortcut_event(const lib::App& app, KeyState state, bool write_like_me);
void stop_if_active(const lib::App& app, lib::StopMarker trigger);
// Grabs Escape while a dictation runs (with pill_close on) or is rewritten.
void set_escape_shortcut(const lib::App& app);
void emit_shortcut_info(const lib::App& app, const lib::ShortcutInfo& info);
// Logs and publishes a portal task's outcome over the base status.
void report_portal_binding(const lib::App& app, const lib::ShortcutInfo& base, const portal::Outcome& outcome);

}  // namespace shortcuts
