// Shortcut commands: the status, pausing for the recorder, the GNOME binding.
#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/commands/reply.h"
#include "app/settings/autostart.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "app/shortcuts/registration.h"
#include "core/log.h"

namespace commands {

using nlohmann::ordered_json;

shell::CommandResult body_get_shortcut_info(const lib::App& app, const shell::Invocation&) {
  // Held while the whole status is turned into JSON, so the page does not get a half-updated one.
  std::lock_guard lock(app.state->shortcut_mutex);
  return lib::to_json(app.state->shortcut);
}

shell::CommandResult body_pause_shortcut(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(paused, bool_arg(call, "paused"));
  {
    // Pauses are kept by window label in a set: a window that pauses twice is in it once, and a
    // single resume takes it out. The lock ends with this block, before the shortcuts themselves
    // are touched.
    std::lock_guard lock(app.state->shortcut_mutex);
    if (paused) {
      app.state->shortcuts_paused_by.insert(call.label);
    } else {
      app.state->shortcuts_paused_by.erase(call.label);
    }
  }
  if (paused) {
    shortcuts::pause_shortcuts(app);
  } else {
    shortcuts::register_shortcuts(app);
  }
  return null_reply();
}

void resume_shortcuts_of(const lib::App& app, const std::string& label) {
  {
    std::lock_guard lock(app.state->shortcut_mutex);
    // erase returns 0 for a window that had not paused anything, so closing an ordinary window
    // does not register the shortcuts again.
    if (app.state->shortcuts_paused_by.erase(label) == 0) return;
  }
  core::log::info(kLogTarget, "window {} closed while recording a shortcut: shortcuts resumed", label);
  shortcuts::register_shortcuts(app);
}

shell::CommandResult body_add_gnome_shortcut(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(remove_conflicts, bool_arg(call, "removeConflicts"));
  // Stops before writing when the existing GNOME shortcuts cannot be read, and answers with the
  // reason.
  if (auto unread = shortcuts::gnome_shortcuts_unread()) return core::err(std::move(*unread));
  std::string shortcut = app.state->settings_copy().shortcut;
  auto added = shortcuts::add_gnome_shortcut(shortcut, settings::autostart::exec_path(), remove_conflicts);
  if (!added.ok()) return core::err(added.error());
  ordered_json info;
  {
    // The binding is stored and the status copied under one lock, so the event shows this change.
    // The event is sent after the lock is released.
    std::lock_guard lock(app.state->shortcut_mutex);
    app.state->shortcut.gnome_binding = added.value().binding;
    info = lib::to_json(app.state->shortcut);
  }
  app.emit("quorvane://shortcut", info);
  // The caller gets the outcome of the adding, while the event above carries the whole shortcut
  // status.
  return ordered_json(shortcuts::to_json(added.value()));
}

}  // namespace commands
