// Settings: read, change and apply them.
#include "app/analytics/analytics.h"
#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/commands/reply.h"
#include "app/commands/settings-turn.h"
#include "app/engine/engine.h"
#include "app/lib/actions.h"
#include "app/mcp/control-socket.h"
#include "app/rewrite/rewrite.h"
#include "app/settings/autostart.h"
#include "app/settings/history.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "app/shortcuts/registration.h"
#include "core/log.h"

namespace commands {

using nlohmann::ordered_json;

// Goes through the text of to_compact_json, so pages see the same fields in the same order as that
// serializer writes; ordered_json keeps the order when parsing.
ordered_json settings_json(const settings::Settings& settings) {
  return ordered_json::parse(settings::to_compact_json(settings));
}

void emit_settings(const lib::App& app, const settings::Settings& settings) {
  app.emit("quorvane://settings", settings_json(settings));
}

namespace {

// The caller must hold the settings turn, because `old` is compared with `next` all the way down.
// Autostart and the save come first: an error from either returns before the store, and the record
// in memory stays as it was. The later steps run for the fields that changed.
core::Result<settings::Settings, std::string> apply_in_turn(const lib::App& app, settings::Settings next) {
  lib::AppState& state = *app.state;
  settings::Settings old = state.settings_copy();
  // The id in force wins over whatever the page sent, so a page cannot change it by sending back
  // an old or edited record.
  next.install_id = old.install_id;
  settings::normalize_install_id(next);
  if (next.launch_at_login != old.launch_at_login) {
    if (auto written = settings::autostart::set_autostart(next.launch_at_login); !written.ok()) {
      return core::err(written.error());
    }
  }
  if (auto saved = settings::save_settings(next); !saved.ok()) return core::err(saved.error());
  {
    // The mutex covers the assignment alone. The new record has to be in place before the steps
    // below, since register_shortcuts and set_escape_shortcut are given just the app and not
    // `next`.
    std::lock_guard lock(state.settings_mutex);
    state.settings = next;
  }
  if (next.history_keep != old.history_keep) {
    if (auto kept = settings::history::set_keep(*state.history, next.history_keep); !kept.ok()) {
      return core::err(kept.error());
    }
    lib::emit_history(app);
  }
  if (next.model_id != old.model_id) {
    engine::ensure_model_loaded(state.engine, next.model_id);
    analytics::capture(app, "model_selected", {{"model", next.model_id}});
  }
  if (next.mcp_enabled != old.mcp_enabled) mcp::set_enabled(app, next.mcp_enabled);
  if (next.pill_close != old.pill_close) shortcuts::set_escape_shortcut(app);
  if (next.shortcut != old.shortcut || next.write_like_me != old.write_like_me ||
      next.write_like_me_keys != old.write_like_me_keys) {
    shortcuts::register_shortcuts(app);
    // Updates a GNOME binding that exists already and does not create one. A failure is only
    // logged, as the settings are saved and in force by this point.
    if (shortcuts::find_gnome_binding()) {
      auto updated = shortcuts::add_gnome_shortcut(next.shortcut, settings::autostart::exec_path(), false);
      if (!updated.ok()) core::log::warn(kLogTarget, "updating GNOME shortcut: {}", updated.error());
    }
  }
  // Sent last, so pages hear of the change once the steps above are through; an early error return
  // sends nothing.
  emit_settings(app, next);
  return next;
}

}  // namespace

core::Result<settings::Settings, std::string> apply_settings(const lib::App& app, settings::Settings next) {
  // From the copy of the record in force to the store, one change at a time:
  // otherwise a later change could save and store before an earlier one.
  std::optional<SettingsTurn> turn;
  // body_set_claude_key calls this inside its own turn, and a second place would wait for the
  // first for ever. The optional keeps a turn taken here until the return, past the store and the
  // event.
  if (!SettingsTurn::held_here()) turn.emplace();
  auto applied = apply_in_turn(app, std::move(next));
  // The page shows the error; the log keeps it for a report.
  if (!applied.ok()) core::log::warn(kLogTarget, "settings: {}", applied.error());
  return applied;
}

shell::CommandResult body_get_settings(const lib::App& app, const shell::Invocation&) {
  return settings_json(app.state->settings_copy());
}

shell::CommandResult body_set_settings(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(next, settings_arg(call, "settings"));
  auto applied = apply_settings(app, std::move(next));
  if (!applied.ok()) return core::err(applied.error());
  // Answers with the record as applied, which can differ from the one sent, for instance in
  // install_id.
  return settings_json(applied.value());
}

// Tells the page whether a key exists; the key itself is not part of the answer.
shell::CommandResult body_has_claude_key(const lib::App&, const shell::Invocation&) {
  return ordered_json(rewrite::read_api_key().has_value());
}

}  // namespace commands
