#pragma once
// The front end's 43 commands: the dispatcher that decodes their arguments
// and runs each body at once or as a task, and the bodies other parts share.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/app-state.h"
#include "app/settings/settings.h"
#include "app/shell/shell.h"
#include "app/voice/voice.h"

namespace commands {

inline constexpr std::string_view kLogTarget = "quorvane_lib::commands";

// The shell's command handler. False (and no reply) for a name outside the
// table; the shell then refuses the call with "Command {} not found".
bool dispatch_command(shell::Invocation call, shell::Reply reply);
// The same with the application handle given.
bool dispatch(const lib::App& app, shell::Invocation call, shell::Reply reply);

// The shell's window-destroyed handler: a window closed while its shortcut
// recorder ran takes the pause with it, and one whose page started the
// microphone test takes the test with it.
void window_destroyed(const std::string& label);
void resume_shortcuts_of(const lib::App& app, const std::string& label);
void stop_mic_test_of(const lib::App& app, const std::string& label);

// The 43 names, in table order.
const std::vector<std::string_view>& command_names();
// Whether a known command runs at once on the calling (main) thread.
bool runs_at_once(std::string_view command);

// Argument decoding, as the bodies see it; errors are the full "invalid args"
// text.
using Decoded = core::Result<nlohmann::json, std::string>;
core::Result<std::string, std::string> text_arg(const shell::Invocation& call, std::string_view key);
core::Result<std::optional<std::string>, std::string> optional_text_arg(const shell::Invocation& call,
                                                                        std::string_view key);
core::Result<bool, std::string> bool_arg(const shell::Invocation& call, std::string_view key);
core::Result<double, std::string> number_arg(const shell::Invocation& call, std::string_view key);
core::Result<settings::Settings, std::string> settings_arg(const shell::Invocation& call, std::string_view key);

// Every change of the settings record goes through here.
core::Result<settings::Settings, std::string> apply_settings(const lib::App& app, settings::Settings next);

// The diagnostics record in its wire form.
nlohmann::ordered_json diagnostics_report(lib::AppState& state);

// The records as the front end receives them.
nlohmann::ordered_json settings_json(const settings::Settings& settings);
// Tells every window the settings record changed.
void emit_settings(const lib::App& app, const settings::Settings& settings);

// What a voice recording reports: its status, its level, a saved fingerprint.
void on_voice_event(const lib::App& app, const voice::VoiceEvent& event);

void style_setup_completed(const lib::App& app, const std::string& source);
// Main thread: the window part of the open_window command.
void open_window_main(const lib::App& app, const std::string& label, const std::optional<std::string>& page);

// "claude mcp add --scope user quorvane -- {program} mcp"
std::string mcp_command_line(std::string_view program_path);

}  // namespace commands
