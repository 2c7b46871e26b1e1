#pragma once
// The program's loadable modules, in the lib folder beside the executable
// (found through RUNPATH, as the speech library is).

namespace lib {

// The start-up module: set-up of the process and the single-instance guard.
inline constexpr const char* kStartModule = "libquorvane-start.so";
inline constexpr const char* kStartEntry = "quorvane_start";
// The application: the toolkit, the web views, the speech engine.
inline constexpr const char* kAppModule = "libquorvane-app.so";
inline constexpr const char* kAppEntry = "quorvane_app_run";
// The rest of the move from the former name, which needs the settings store.
inline constexpr const char* kRemakeFormerEntries = "quorvane_remake_former_entries";

// The address of `entry` in `module`. A module that cannot be loaded or lacks
// the entry ends the process with status 101 and a message on standard error.
void* load_entry(const char* module, const char* entry);

}  // namespace lib
