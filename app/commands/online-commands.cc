// Online services, updates, and the commands that fit no other group.
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "app/analytics/analytics.h"
#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/commands/reply.h"
#include "app/commands/settings-turn.h"
#include "app/lib/actions.h"
#include "app/rewrite/rewrite.h"
#include "app/settings/autostart.h"
#include "app/settings/dirs.h"
#include "app/updates/updates.h"
#include "app/windows/windows.h"
#include "build-info.h"
#include "ime/process.h"

namespace commands {

using nlohmann::ordered_json;

// Answers an error when no key is stored, before any request is made. The key is read again on
// each call, so one saved a moment ago counts at once.
shell::CommandResult body_style_from_messages(const lib::App&, const shell::Invocation& call) {
  QV_ARG(messages, text_arg(call, "messages"));
  auto key = rewrite::read_api_key();
  if (!key) return core::err(std::string("No Claude API key in Settings"));
  auto style = rewrite::describe_style(*key, messages);
  if (!style.ok()) return core::err(style.error());
  return ordered_json(style.value());
}

// The answer says whether a key can be read back after storing, not whether one was passed.
// Without a readable key, "write like me" is switched off as well, through the same path as a
// change made on the settings page.
shell::CommandResult body_set_claude_key(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(key, text_arg(call, "key"));
  if (auto stored = rewrite::store_api_key(key); !stored.ok()) return core::err(stored.error());
  bool has_key = rewrite::read_api_key().has_value();
  if (has_key) return ordered_json(true);
  // In line before the copy: a change asked meanwhile is in the copy, not
  // overwritten by it.
  std::optional<SettingsTurn> turn;
  // A thread that already holds its turn must not queue again: with place 4 being served, a new
  // place 5 would wait for 4 to leave, which cannot happen before this call returns. The turn
  // taken here lasts until the function ends, so apply_settings below finds it held and takes none
  // of its own.
  if (!SettingsTurn::held_here()) turn.emplace();
  settings::Settings copy = app.state->settings_copy();
  // When the setting is already off, nothing is saved and no settings event goes out.
  if (copy.write_like_me) {
    copy.write_like_me = false;
    if (auto applied = apply_settings(app, copy); !applied.ok()) return core::err(applied.error());
  }
  return ordered_json(false);
}

// Counts three known sources. Other text is dropped without an error, and the command still
// answers null.
void style_setup_completed(const lib::App& app, const std::string& source) {
  if (source == "messages" || source == "prompt" || source == "own") {
    analytics::capture(app, "style_setup_completed", {{"source", source}});
  }
}

shell::CommandResult body_style_setup_completed(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(source, text_arg(call, "source"));
  style_setup_completed(app, source);
  return null_reply();
}

shell::CommandResult body_close_write_like_me(const lib::App& app, const shell::Invocation&) {
  windows::close_write_like_me_window(app);
  return null_reply();
}

shell::CommandResult body_send_feedback(const lib::App&, const shell::Invocation& call) {
  QV_ARG(message, text_arg(call, "message"));
  QV_ARG(email, text_arg(call, "email"));
  return from(analytics::send_feedback(message, email));
}

// The reply carries no outcome; the state of updates is what body_get_update_status returns.
shell::CommandResult body_check_updates(const lib::App& app, const shell::Invocation&) {
  updates::check_now(app);
  return null_reply();
}

shell::CommandResult body_get_update_status(const lib::App&, const shell::Invocation&) {
  return status::update_status_to_value(updates::update_status());
}

shell::CommandResult body_restart_to_update(const lib::App& app, const shell::Invocation&) {
  updates::restart_to_update(app);
  return null_reply();
}

// The "--" ends the options of "claude mcp add", so the quoted path and the final "mcp" are kept
// as the command to run. The quoting keeps a path with spaces one shell word.
std::string mcp_command_line(std::string_view program_path) {
  return fmt::format("claude mcp add --scope user quorvane -- {} mcp", settings::autostart::shell_quote(program_path));
}

shell::CommandResult body_mcp_command(const lib::App&, const shell::Invocation&) {
  return ordered_json(mcp_command_line(settings::autostart::exec_path()));
}

shell::CommandResult body_open_licenses(const lib::App&, const shell::Invocation&) {
  std::filesystem::path source;
  // The AppImage runtime sets APPDIR to the mounted image, which carries its own copy of the
  // notices. Otherwise they come from the source tree recorded at build time.
  if (const char* appdir = std::getenv("APPDIR")) {
    source = std::filesystem::path(appdir) / "usr/share/doc/quorvane" / "THIRD_PARTY_NOTICES.txt";
  } else {
    source = std::filesystem::path(build_info::kSourceDir) / "licenses" / "THIRD_PARTY_NOTICES.txt";
  }
  auto data = dirs::data_home();
  if (!data) return core::err(std::string("no data directory"));
  std::filesystem::path target = *data / "quorvane" / "THIRD_PARTY_NOTICES.txt";
  std::error_code error;
  // The viewer gets a copy in the data folder because an AppImage mount goes away when the program
  // exits. Without overwrite_existing the second call would fail on the file left by the first.
  // copy_file makes no folders, so the "quorvane" folder has to exist by now.
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return core::err(fmt::format("licences: {}: {}", source.string(), error.message()));

  std::vector<std::string> dropped = ime::process::scrubbed_variables();
  // GDK_BACKEND joins the variables withheld from the child, so a display backend chosen for this
  // process is not forced on the viewer.
  dropped.push_back("GDK_BACKEND");
  auto started = ime::process::start({"xdg-open", target.string()}, dropped);
  if (!started) return core::err(fmt::format("xdg-open: {}", started.error()));
  return null_reply();
}

shell::CommandResult body_quit(const lib::App& app, const shell::Invocation&) {
  lib::quit(app);
  return null_reply();
}

// Reads neither the app nor the arguments, so a command answered by it succeeds whatever the page
// sends.
shell::CommandResult body_nothing(const lib::App&, const shell::Invocation&) { return null_reply(); }

}  // namespace commands
