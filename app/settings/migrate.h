#pragma once
// The one-time move from the program's former name ("ostrimo").

namespace settings {

// First thing at start-up, before logging exists: renames the former name's
// configuration, data and state directories (each only when the new one does
// not exist yet) and its log file, deletes its autostart entry, and when any
// of that happened prints one line to standard error and returns true: the
// caller then runs remake_former_entries. Never fails; every failed step is
// skipped.
bool move_former_name();

// The rest of the move, kept apart because it needs the settings store and
// the desktop's keybindings: writes the new autostart entry if the settings
// ask for it and re-points the GNOME keybinding.
void remake_former_entries();

}  // namespace settings
