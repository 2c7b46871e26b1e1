// The part of the move from the former name that the application module runs.
#include "app/settings/autostart.h"
#include "app/settings/migrate.h"
#include "app/settings/settings.h"
#include "app/shortcuts/gnome-shortcut.h"

namespace settings {

void remake_former_entries() {
  Settings current = load_settings();
  if (current.launch_at_login) (void)autostart::set_autostart(true);
  if (shortcuts::find_gnome_binding()) {
    (void)shortcuts::add_gnome_shortcut(current.shortcut, autostart::exec_path(), false);
  }
}

}  // namespace settings
