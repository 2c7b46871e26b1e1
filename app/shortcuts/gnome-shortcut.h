#pragma once
// The GNOME custom keybinding that runs "<program> toggle", and GNOME's own
// keybindings that use the same keys. Everything goes through the gsettings
// program, whose values are GVariant texts.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace shortcuts {

inline constexpr std::string_view kGnomeLogTarget = "quorvane_lib::shortcuts";
inline constexpr std::string_view kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view kListKey = "custom-keybindings";
inline constexpr std::string_view kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr std::string_view kEntryBase = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings";
inline constexpr std::string_view kEntryName = "Quorvane dictation";

struct GnomeBinding {
  std::string path;
  std::string binding;  // without its quotes; empty when unreadable
};

struct GnomeShortcutResult {
  std::string path;
  std::string binding;
  std::string command;
  std::vector<std::string> conflicts;  // "{schema} {key}"
  bool conflicts_removed = false;
};
// {"path", "binding", "command", "conflicts", "conflicts_removed"} in that order.
nlohmann::ordered_json to_json(const GnomeShortcutResult& result);

// Runs gsettings with the arguments (no shell); its trimmed standard output, or
// "gsettings: {}" when it cannot start and "gsettings {args}: {stderr}" when it
// fails.
core::Result<std::string, std::string> run_gsettings(const std::vector<std::string>& args);

// GVariant texts. The list reader does not undo escapes and the list writer
// escapes only single quotes, so a list read and written back keeps its bytes.
std::vector<std::string> parse_gvariant_list(std::string_view text);
std::string escape_gvariant(std::string_view text);
std::string format_gvariant_list(const std::vector<std::string>& items);

// Why a custom keybinding would run nothing on this desktop; none when
// XDG_CURRENT_DESKTOP names GNOME, whose media-keys daemon alone reads them.
// The settings themselves exist wherever gsettings and the schemas do.
std::optional<std::string> gnome_shortcuts_unread();

// The first custom keybinding whose command names the program (or its former
// name) and "toggle"; none when there is none or the list cannot be read.
std::optional<GnomeBinding> find_gnome_binding();
// The raw "command" value of the entry at path (quotes kept); empty on error.
std::string gnome_binding_key(std::string_view path);
// GNOME keybindings that use the binding (letter case ignored), "{schema} {key}".
// Why the program's entry needs writing again at start-up, as the log says
// it: its command runs another program path (asked only when program_moves,
// for an AppImage), or its binding is the shortcut in the former notation,
// which GNOME reads as no key. None when it is as it should be, or missing;
// gsettings runs only when one of the two can be the case.
std::optional<std::string> stale_gnome_entry(std::string_view shortcut, std::string_view program,
                                             bool program_moves);
std::vector<std::string> find_conflicts(std::string_view binding);
std::vector<std::string> drop_custom_schema_lines(std::vector<std::string> conflicts);
std::vector<std::string> drop_matching_bindings(const std::vector<std::string>& values, std::string_view binding);

// Creates or updates the "Quorvane dictation" keybinding; with remove_conflicts
// also clears GNOME's keybindings that use the same keys.
core::Result<GnomeShortcutResult, std::string> add_gnome_shortcut(std::string_view shortcut,
                                                                  std::string_view program_path,
                                                                  bool remove_conflicts);

}  // namespace shortcuts
