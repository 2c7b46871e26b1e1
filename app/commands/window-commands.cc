// Window commands: the overlay's viewport and hit area, opening windows, onboarding.
#include "app/analytics/analytics.h"
#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/commands/reply.h"
#include "app/commands/settings-turn.h"
#include "app/commands/unsaved-note.h"
#include "app/lib/actions.h"
#include "app/controller/controller.h"
#include "app/settings/autostart.h"
#include "app/settings/history.h"
#include "app/windows/windows.h"
#include "core/log.h"

namespace commands {

using nlohmann::ordered_json;

namespace {

// The system's words at the end of a file error ("create {dir}: {reason}").
std::string system_reason(const std::string& error) {
  // The last ": " is taken, so a colon inside the path does no harm: "create /srv/a: b: Permission
  // denied" gives "Permission denied". Text without one is returned whole.
  const auto colon = error.rfind(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

}  // namespace

shell::CommandResult body_overlay_viewport(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(width, number_arg(call, "width"));
  // Window work is posted to the main thread, and the reply does not wait for it. The closure
  // copies the app and the width because it can run after this function has returned.
  shell::post_main([app, width] { windows::apply_overlay_viewport(app, width); });
  return null_reply();
}

// All four numbers are decoded before anything is posted, so one bad argument answers with an
// error and leaves the input shape alone.
shell::CommandResult body_overlay_hit_area(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(x, number_arg(call, "x"));
  QV_ARG(y, number_arg(call, "y"));
  QV_ARG(width, number_arg(call, "width"));
  QV_ARG(height, number_arg(call, "height"));
  shell::post_main([app, x, y, width, height] { windows::set_overlay_input_shape(app, x, y, width, height); });
  return null_reply();
}

void open_window_main(const lib::App& app, const std::string& label, const std::optional<std::string>& page) {
  // Only a starting value, which each known label replaces; an unknown label returns before it
  // could be logged.
  windows::WindowResult window = core::err(std::string());
  double zoom = windows::page_zoom();
  if (label == "settings") {
    window = windows::open_settings(app, page);
  } else if (label == "onboarding") {
    // The first pair of sizes follows the page zoom, so 480 by 720 becomes 600 by 900 at a zoom of
    // 1.25; the second pair is passed unscaled.
    window = windows::open_window(app, "onboarding", "Welcome to Quorvane", 480 * zoom, 720 * zoom, 460, 580, "");
  } else if (label == "write-like-me") {
    window = windows::open_window(app, "write-like-me", "Write like me", 480 * zoom, 720 * zoom, 460, 580, "");
  } else {
    return;
  }
  if (!window.ok()) core::log::error(kLogTarget, "open window {}: {}", label, window.error());
}

// The reply goes out before the window is opened, so an unknown label or a failed opening still
// answers null, and a failure shows only in the log. The page matters to the settings window
// alone.
shell::CommandResult body_open_window(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(label, text_arg(call, "label"));
  QV_ARG(page, optional_text_arg(call, "page"));
  shell::post_main([app, label, page] { open_window_main(app, label, page); });
  return null_reply();
}

shell::CommandResult body_onboarding_viewport(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(width, number_arg(call, "width"));
  // The label is that of the calling window and is copied into the closure, since `call` is only a
  // reference here.
  shell::post_main([app, label = call.label, width] { windows::apply_onboarding_viewport(app, label, width); });
  return null_reply();
}

// Does not go through apply_settings, which saves before it stores and gives up on the first
// error. Here the record changes in memory first, and each later failure is logged or gathered for
// the pill, so once the argument is decoded the reply is null.
shell::CommandResult body_complete_onboarding(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(launch_at_login, bool_arg(call, "launchAtLogin"));
  // Queues without asking held_here, so a thread that already holds a turn must not call this.
  SettingsTurn turn;  // saved in line with every other change
  settings::Settings copy;
  {
    // Two fields are changed in place and the copy is taken under the same lock, so other fields
    // keep their current values and the file gets this very state.
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.onboarding_done = true;
    app.state->settings.launch_at_login = launch_at_login;
    copy = app.state->settings;
  }
  // Compared with the entry on disk rather than the old setting, so a record that disagrees with
  // the disk is put right too.
  if (settings::autostart::autostart_entry_exists() != launch_at_login) {
    if (auto written = settings::autostart::set_autostart(launch_at_login); !written.ok()) {
      core::log::warn(kLogTarget, "autostart: {}", written.error());
    }
  }
  if (auto entry = settings::autostart::write_app_menu_entry(); !entry.ok()) {
    core::log::warn(kLogTarget, "app menu entry: {}", entry.error());
  }
  // Settings that cannot be written (a read-only home) last in memory, as
  // at a start with settings there: the wizard still ends and the pill says
  // what was not saved where. The folder's own reason comes first: a save
  // into a folder of another owner fails at restricting it, not at writing.
  std::vector<UnsavedFiles> unsaved;
  if (auto saved = settings::save_settings(copy); !saved.ok()) {
    const std::filesystem::path folder = settings::config_dir();
    unsaved.push_back({"settings", folder, unwritable_reason(folder).value_or(system_reason(saved.error()))});
  }
  const std::filesystem::path history_folder = settings::history::history_path().parent_path();
  // No history is written here, so its folder is only probed. With a keep of 0 the probe is
  // skipped and a read-only history folder is not reported.
  if (copy.history_keep != std::uint64_t{0}) {
    if (auto reason = unwritable_reason(history_folder)) unsaved.push_back({"history", history_folder, *reason});
  }
  for (const UnsavedFiles& files : unsaved) {
    core::log::error(kLogTarget, "onboarding: {} not saved in {}: {}", files.what, files.folder.string(), files.reason);
  }
  // Sent even when the save failed, because the copy is what is in force in memory.
  emit_settings(app, copy);
  controller::reset(app.state->controller);
  analytics::capture(app, "onboarding_completed", analytics::settings_properties(copy));
  shell::post_main([] { windows::close_window("onboarding"); });
  if (unsaved.empty()) {
    controller::show_note(app.state->controller,
                          "Ready. Click into a text field and press " + lib::tray_shortcut_label(*app.state));
  } else {
    // Takes the place of the "Ready" note, with one line for each folder gathered above.
    controller::show_failure(app.state->controller, unsaved_note(unsaved));
  }
  return null_reply();
}

shell::CommandResult body_get_diagnostics(const lib::App& app, const shell::Invocation&) {
  return diagnostics_report(*app.state);
}

}  // namespace commands
