#pragma once
// The start-at-login entry, the application-menu entry with its icons, and the
// program's own command line.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace settings::autostart {

inline constexpr std::string_view kLogTarget = "quorvane_lib::settings::autostart";
inline constexpr std::string_view kEntryFileName = "com.quorvane.app.desktop";

// APPIMAGE when set and not empty, else the running executable, else "quorvane".
std::string exec_path();
// One word of a shell command line: unchanged when made only of ASCII letters,
// digits and "/._-+", else double-quoted with \ " $ ` escaped.
std::string shell_quote(std::string_view word);
// One argument of a desktop entry's Exec= value: quoted and escaped by the
// desktop-entry rules (a literal "%" becomes "%%", backslashes survive the
// value's own unescaping).
std::string desktop_exec_quote(std::string_view word);

// The program part of the entries' Exec= lines.
std::string exec_command();

std::filesystem::path autostart_entry_path();
std::filesystem::path app_menu_entry_path();
std::string autostart_entry_text();
std::string app_menu_entry_text();
bool autostart_entry_exists();

core::Result<void, std::string> set_autostart(bool enable);
core::Result<void, std::string> write_app_menu_entry();
// True when the file reads as UTF-8 text that differs from the wanted text; a
// missing or unreadable file never differs.
bool file_differs(const std::filesystem::path& path, std::string_view wanted);
// Rewrites the entries that exist and differ from what this program writes.
core::Result<void, std::string> refresh_entries();

}  // namespace settings::autostart
