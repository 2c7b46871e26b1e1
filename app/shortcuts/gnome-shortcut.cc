/*
 * Keeps one GNOME custom keybinding that runs this program with the argument toggle, and does all
 * reading and writing through the gsettings command. An addition converts the shortcut, finds the
 * entry that is already ours or a free path, writes the entry and lists it, and then looks for
 * other actions on the same keys. The start-up check uses the same search to tell whether the
 * stored entry is out of date. Nothing is cached between calls: each one reads the settings again,
 * and a mutex lets additions run one at a time.
 */
#include "app/shortcuts/gnome-shortcut.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

#include "app/settings/autostart.h"
#include "app/shortcuts/accelerator.h"
#include "core/ascii.h"
#include "core/log.h"
#include "core/quoted.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "ime/process.h"

namespace shortcuts {
namespace {

// Searched in this order, which is also the order of the reported conflicts.
constexpr std::string_view kConflictSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

// Replaces invalid UTF-8 and drops the line end that gsettings prints, so callers can compare
// values exactly.
std::string clean(std::string_view text) { return std::string(core::unicode::trim(utf8::lossy(text))); }

// Strips every leading and trailing c, not just one pair, so '' becomes empty. The result points
// into the given text and must not outlive it.
std::string_view trim_chars(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string entry_schema(std::string_view path) { return fmt::format("{}:{}", kEntrySchema, path); }

std::string entry_path(unsigned n) { return fmt::format("{}/custom{}/", kEntryBase, n); }

// Works on the command as gsettings prints it, quotes included, since it only looks for parts of
// the text. The former name counts too, so that an older entry is updated and not joined by a
// second one.
bool owned_by_us(std::string_view command) {
  std::string folded = core::unicode::to_lower(command);
  bool names_us = folded.find("quorvane") != std::string::npos || folded.find("ostrimo") != std::string::npos;
  return names_us && folded.find("toggle") != std::string::npos;
}

core::Result<std::vector<std::string>, std::string> read_list() {
  auto listed = run_gsettings({"get", std::string(kListSchema), std::string(kListKey)});
  if (!listed) return core::err(std::move(listed.error()));
  return parse_gvariant_list(*listed);
}

}  // namespace

nlohmann::ordered_json to_json(const GnomeShortcutResult& r) {
  nlohmann::ordered_json j;
  // An ordered_json keeps the order of insertion, so these lines fix the order of the fields in
  // the output.
  j["path"] = r.path;
  j["binding"] = r.binding;
  j["command"] = r.command;
  j["conflicts"] = r.conflicts;
  j["conflicts_removed"] = r.conflicts_removed;
  return j;
}

// Returns the cleaned output, or an error that can be shown as it is. A program that could not be
// started gives its reason after "gsettings:"; one that ran and failed gives its arguments and its
// error output.
core::Result<std::string, std::string> run_gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  // GLib prints in the locale's character set, and in the C locale (a
  // session with no LANG) every non-ASCII character becomes '?'.
  auto ran = ime::process::run(argv, {}, {{"CHARSET", "UTF-8"}});
  if (!ran) return core::err(fmt::format("gsettings: {}", ran.error()));
  if (!ran->succeeded) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return core::err(fmt::format("gsettings {}: {}", joined, clean(ran->err)));
  }
  return clean(ran->out);
}

// Reads what gsettings prints for a string array, and also a single string, which becomes a list
// of one. Escapes inside the elements stay as they are, which is what format_gvariant_list
// expects.
std::vector<std::string> parse_gvariant_list(std::string_view text) {
  text = core::unicode::trim(text);
  while (text.starts_with("@as")) text.remove_prefix(3);
  text = core::unicode::trim(text);
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  std::vector<std::string> items;
  std::size_t start = 0;
  // The last piece has no comma after it and moves start past the end, which stops the loop. In
  // 'a','b' with its 7 characters, start goes from 0 to 4 and then to 8.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    piece = trim_chars(trim_chars(core::unicode::trim(piece), '\''), '"');
    if (!piece.empty()) items.emplace_back(piece);
  }
  return items;
}

// For raw text such as a path: it's becomes 'it\'s', and each backslash is doubled. Text that
// gsettings printed has its escapes already and would get them twice.
std::string escape_gvariant(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += '\'';
  return out;
}

// For elements that came from parse_gvariant_list or hold no backslash. Backslashes are written
// unchanged, because doubling them would alter other programs' entries each time the list is
// written back.
std::string format_gvariant_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\'') out += "\\'";
      else out += c;
    }
    out += '\'';
  }
  out += ']';
  return out;
}

// Returns nothing where GNOME runs the custom keybindings, otherwise the message to show. The
// variable is a list split by colons: ubuntu:GNOME is read as ubuntu, then GNOME, which matches in
// any letter case.
std::optional<std::string> gnome_shortcuts_unread() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop || !*desktop) return "GNOME custom shortcuts work only on GNOME, and XDG_CURRENT_DESKTOP names no desktop";
  std::string_view names = desktop;
  for (std::size_t start = 0; start <= names.size();) {
    // For the last name find gives npos; the minimum makes that the end of the text, so end + 1
    // ends the loop.
    std::size_t end = std::min(names.find(':', start), names.size());
    if (ascii::equal_ignoring_case(names.substr(start, end - start), "GNOME")) return std::nullopt;
    start = end + 1;
  }
  return fmt::format("GNOME custom shortcuts work only on GNOME; this desktop is {}", utf8::lossy(names));
}

// The first listed entry that is ours wins. An entry whose command cannot be read is passed over,
// while one of ours whose binding cannot be read is still returned, with an empty binding.
std::optional<GnomeBinding> find_gnome_binding() {
  auto paths = read_list();
  if (!paths) return std::nullopt;
  for (const std::string& path : *paths) {
    auto command = run_gsettings({"get", entry_schema(path), "command"});
    if (!owned_by_us(command ? *command : std::string())) continue;
    auto binding = run_gsettings({"get", entry_schema(path), "binding"});
    return GnomeBinding{path, binding ? std::string(trim_chars(*binding, '\'')) : std::string()};
  }
  return std::nullopt;
}

// Gives the entry's command as gsettings prints it, still quoted, or an empty string when the read
// fails.
std::string gnome_binding_key(std::string_view path) {
  auto command = run_gsettings({"get", entry_schema(path), "command"});
  return command ? *command : std::string();
}

// Returns what has to be done to the entry, as words for a message, or nothing when it can stay.
// It only reads; writing the entry again is left to the caller.
std::optional<std::string> stale_gnome_entry(std::string_view shortcut, std::string_view program,
                                             bool program_moves) {
  const auto current = to_gnome_binding(shortcut);
  const auto former = former_gnome_binding(shortcut);
  // Most shortcuts read the same in both notations: outside an AppImage no
  // entry of theirs can be stale, and no gsettings runs at every start.
  const bool renamed = current && former && *former != *current;
  if (!program_moves && !renamed) return std::nullopt;
  auto entry = find_gnome_binding();
  if (!entry) return std::nullopt;
  // Checked before the binding, so an entry that is stale for both reasons is reported for its
  // path.
  if (program_moves && gnome_binding_key(entry->path).find(program) == std::string::npos) {
    return fmt::format("pointing it at {}", program);
  }
  // Only the exact former spelling counts, such as <Control>[ where <Control>bracketleft is meant.
  // A different binding is taken as the user's own choice and kept.
  if (renamed && entry->binding == *former) return fmt::format("writing {} as {}", entry->binding, *current);
  return std::nullopt;
}

// Returns "schema key" names, each once, for the actions that hold the binding in any letter case.
// A schema that cannot be listed, perhaps because it is not installed, is skipped.
std::vector<std::string> find_conflicts(std::string_view binding) {
  std::string folded = ascii::to_lower(binding);
  std::vector<std::string> found;
  for (std::string_view schema : kConflictSchemas) {
    auto listing = run_gsettings({"list-recursively", std::string(schema)});
    if (!listing) continue;
    std::string_view rest = *listing;
    while (!rest.empty()) {
      std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A line is schema, key and value. Only the first two blanks separate, as the value may hold
      // more, such as ['<Control><Alt>space', '<Super>x'].
      std::size_t first = line.find(' ');
      if (first == std::string_view::npos) continue;
      std::size_t second = line.find(' ', first + 1);
      if (second == std::string_view::npos) continue;
      std::string_view schema_field = line.substr(0, first);
      std::string_view key = line.substr(first + 1, second - first - 1);
      std::string_view value = line.substr(second + 1);
      // This key holds the paths of the custom entries, not key combinations.
      if (key == kListKey) continue;
      bool conflict = false;
      for (const std::string& element : parse_gvariant_list(value)) {
        if (ascii::to_lower(element) == folded) {
          conflict = true;
          break;
        }
      }
      if (!conflict) conflict = ascii::to_lower(trim_chars(value, '\'')) == folded;
      if (!conflict) continue;
      std::string name = fmt::format("{} {}", schema_field, key);
      if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(std::move(name));
    }
  }
  return found;
}

// Takes out lines of custom entries, so that the binding just written is not reported as its own
// conflict. The prefix is the longer entry schema, so ordinary media keys stay.
std::vector<std::string> drop_custom_schema_lines(std::vector<std::string> conflicts) {
  std::erase_if(conflicts, [](const std::string& name) { return name.starts_with(kEntrySchema); });
  return conflicts;
}

// Compares without regard to letter case, as <control><ALT>space is the same binding, but keeps
// the others in their own spelling and order.
std::vector<std::string> drop_matching_bindings(const std::vector<std::string>& values, std::string_view binding) {
  std::string folded = ascii::to_lower(binding);
  std::vector<std::string> kept;
  for (const std::string& v : values) {
    if (ascii::to_lower(v) != folded) kept.push_back(v);
  }
  return kept;
}

core::Result<GnomeShortcutResult, std::string> add_gnome_shortcut(std::string_view shortcut,
                                                                  std::string_view program_path,
                                                                  bool remove_conflicts) {
  // Done before anything is read or written, so a shortcut without a key changes nothing.
  auto binding = to_gnome_binding(shortcut);
  if (!binding) return core::err(fmt::format("cannot convert shortcut {}", text::quoted_literal(shortcut)));
  // Each addition reads the entry list and may write it back: two at once
  // could both pick the same free entry or drop each other's path.
  static std::mutex adding;
  std::lock_guard lock(adding);
  // Quoted here for the shell that GNOME's command line follows; the quoting for gsettings is
  // added when the value is written.
  std::string command = fmt::format("{} toggle", settings::autostart::shell_quote(program_path));

  auto paths = read_list();
  if (!paths) return core::err(std::move(paths.error()));
  std::string path;
  if (auto existing = find_gnome_binding()) {
    path = existing->path;
  } else {
    // Takes the lowest number that is not listed: with custom0 and custom2 present it is 1. The
    // list is finite, so a free number is always reached.
    for (unsigned n = 0;; ++n) {
      path = entry_path(n);
      if (std::find(paths->begin(), paths->end(), path) == paths->end()) break;
    }
  }

  std::string schema = entry_schema(path);
  // The entry is filled before its path is listed, so a failure among these writes leaves a new
  // entry out of the list and GNOME does not meet a half-written one.
  for (auto [key, value] : {std::pair<const char*, std::string_view>{"name", kEntryName},
                            {"command", command},
                            {"binding", *binding}}) {
    auto written = run_gsettings({"set", schema, key, escape_gvariant(value)});
    if (!written) return core::err(std::move(written.error()));
  }
  // A reused entry is listed already; adding its path again would make a duplicate.
  if (std::find(paths->begin(), paths->end(), path) == paths->end()) {
    paths->push_back(path);
    auto written =
        run_gsettings({"set", std::string(kListSchema), std::string(kListKey), format_gvariant_list(*paths)});
    if (!written) return core::err(std::move(written.error()));
  }

  GnomeShortcutResult result{path, *binding, command, drop_custom_schema_lines(find_conflicts(*binding)), false};
  if (remove_conflicts) {
    for (const std::string& name : result.conflicts) {
      std::size_t blank = name.find(' ');
      std::string conflict_schema = name.substr(0, blank);
      std::string key = blank == std::string::npos ? std::string() : name.substr(blank + 1);
      // The conflicts carry only names, so the value is read again to keep the other bindings of
      // that action.
      auto current = run_gsettings({"get", conflict_schema, key});
      if (!current) continue;
      std::string_view value = core::unicode::trim(*current);
      // The printed form tells the type of the key: a list loses only the matching elements, while
      // a single string is cleared, since gsettings would refuse a list there.
      std::string replacement = value.starts_with('[') || value.starts_with("@as")
                                    ? format_gvariant_list(drop_matching_bindings(parse_gvariant_list(value), *binding))
                                    : "''";
      if (!run_gsettings({"set", conflict_schema, key, replacement})) continue;
      // Set as soon as one conflict is removed. A key that cannot be read or written is skipped
      // without failing the addition, as the shortcut itself is already in place.
      result.conflicts_removed = true;
      core::log::info(kGnomeLogTarget, "removed {} from {} {}", *binding, conflict_schema, key);
    }
  }
  core::log::info(kGnomeLogTarget, "GNOME custom shortcut {} \u2192 {} at {}", *binding, command, path);
  return result;
}

}  // namespace shortcuts
