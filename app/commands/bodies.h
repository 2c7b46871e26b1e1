/*
 * Declares one function for each command body, all with the same signature, so that a dispatcher
 * can choose one and call it without knowing what the command does. The invocation brings the
 * window's label, the command name and the JSON arguments; the result goes back as a value or an
 * error text. Bodies share the application state reached through the App. It is passed as a const
 * reference even to bodies that change settings or history, so const here does not mean that a
 * command only reads.
 */
#pragma once
// The bodies of the front end's commands, as the dispatcher calls them: each
// decodes its own arguments and answers with a value or an error text.
#include "app/lib/app-state.h"
#include "app/shell/shell.h"

namespace commands {

shell::CommandResult body_get_settings(const lib::App& app, const shell::Invocation& call);
// The answer is the record as applied, which can differ from the one sent: with usage_stats on,
// install_id is an id of the program's own, and with it off it is empty, whatever the caller wrote
// there.
shell::CommandResult body_set_settings(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_has_claude_key(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_get_status(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_get_transcript(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_get_voice(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_voice_record(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_voice_delete(const lib::App& app, const shell::Invocation& call);
// Needs query, offset and limit together. The answer counts the whole history and the matches
// separately from the entries on the page.
shell::CommandResult body_list_history(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_delete_history_item(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_clear_history(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_list_models(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_download_model(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_cancel_download(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_dictation(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_mic_test(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_list_input_devices(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_copy_text(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_close_pill(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_put_here(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_type_as_said(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_get_shortcut_info(const lib::App& app, const shell::Invocation& call);
// The pause belongs to the window that asked, so that closing that window can end it while closing
// another leaves it alone.
shell::CommandResult body_pause_shortcut(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_add_gnome_shortcut(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_style_from_messages(const lib::App& app, const shell::Invocation& call);
// Answers whether a key is stored afterwards. A key of nothing but white space removes the stored
// one, answers false and switches write_like_me off.
shell::CommandResult body_set_claude_key(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_style_setup_completed(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_close_write_like_me(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_send_feedback(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_check_updates(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_get_update_status(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_restart_to_update(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_mcp_command(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_open_licenses(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_quit(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_nothing(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_overlay_viewport(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_overlay_hit_area(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_open_window(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_onboarding_viewport(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_complete_onboarding(const lib::App& app, const shell::Invocation& call);
shell::CommandResult body_get_diagnostics(const lib::App& app, const shell::Invocation& call);

}  // namespace commands
