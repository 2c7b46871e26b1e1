/*
 * Answers whether a page may call one of the shell's own commands. default_permission_set flattens
 * a per-module list into a map keyed by the full command name, such as "plugin:event|listen", and
 * gives each entry the same grant. PermissionSet::allows looks a name up there, matches the
 * caller's labels against the grants, and lets a match in the denied map override one in the
 * allowed map. A name that is not in the map is refused, so adding a command to the list is what
 * makes it callable.
 */
#include "app/context/permissions.h"

#include <algorithm>

namespace permissions {
namespace {

struct Module {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The default sets of the shell's core modules. Of window and web view only
// queries are granted (besides the two internal toggles): pages cannot move,
// resize, show, hide or close windows through the shell.
const std::vector<Module>& core_default_set() {
  // Built on the first call and kept for the life of the program. The string views point at
  // literals, so they stay valid.
  static const std::vector<Module> modules = {
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
  };
  return modules;
}

// One matching label is enough, the window's or the web view's. A grant with both lists empty
// matches nothing.
bool matches(const Grant& grant, std::string_view window, std::string_view webview) {
  auto has = [](const std::vector<std::string>& labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  return has(grant.windows, window) || has(grant.webviews, webview);
}

}  // namespace

bool PermissionSet::allows(std::string_view command, std::string_view window, std::string_view webview,
                           bool local) const {
  // Pages from elsewhere are refused before any lookup, whatever their labels are.
  if (!local) return false;
  // The maps use std::less<>, so a string_view is looked up without building a std::string.
  auto found = allowed.find(command);
  if (found == allowed.end()) return false;
  bool granted = std::any_of(found->second.begin(), found->second.end(),
                             [&](const Grant& grant) { return matches(grant, window, webview); });
  if (!granted) return false;
  // A denial counts only when it matches this caller, so a denied entry for another window changes
  // nothing here.
  auto refused = denied.find(command);
  return refused == denied.end() ||
         std::none_of(refused->second.begin(), refused->second.end(),
                      [&](const Grant& grant) { return matches(grant, window, webview); });
}

PermissionSet default_permission_set() {
  PermissionSet set;
  // The web view list stays empty, so the default set is decided by the window label alone.
  Grant grant{std::vector<std::string>(std::begin(kWindows), std::end(kWindows)), {}};
  for (const Module& module : core_default_set()) {
    for (std::string_view command : module.commands) {
      // Plain assignment: a command listed twice still ends with one grant.
      set.allowed[std::string("plugin:") + std::string(module.name) + "|" + std::string(command)] = {grant};
    }
  }
  return set;
}

}  // namespace permissions
