// The part of the move from the former name that the application module runs.
#include "app/settings/autostart.h"
#include "app/settings/migrate.h"
#include "app/settings/settings.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "core/log.h"

namespace settings {

void remake_former_entries() {
  Settings current = load_settings();
  if (current.launch_at_login) {
    if (auto made = autostart::set_autostart(true); !made.ok()) {
      core::log::warn(kLogTarget, "autostart: {}", made.error());
    }
  }
  if (shortcuts::find_gnome_binding()) {
    if (auto updated = shortcuts::add_gnome_shortcut(current.shortcut, autostart::exec_path(), false); !updated.ok()) {
      core::log::warn(kLogTarget, "updating GNOME shortcut: {}", updated.error());
    }
  }
}

}  // namespace settings
