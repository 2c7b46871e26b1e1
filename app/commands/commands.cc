// The command dispatcher: the table of the front end's commands, argument
// decoding, and where each body runs.
#include "app/commands/commands.h"

#include <algorithm>
#include <functional>
#include <map>

#include "app/commands/bodies.h"
#include "app/commands/settings-turn.h"
#include "core/log.h"

namespace commands {
namespace {

using nlohmann::json;
using Body = std::function<shell::CommandResult(const lib::App&, const shell::Invocation&)>;

// Maps a command name sent by the front end to the body that runs it, and decodes the JSON
// arguments those bodies ask for. A call enters through dispatch_command, which needs the
// registered app, and goes on to dispatch, which finds the name in an index over a static table.
// The body then runs either on the calling thread or in a spawned task, and its result goes back
// through the reply callback. The table and its index are built on first use and only read
// afterwards, so lookups take no lock.
struct Command {
  std::string_view name;
  bool at_once;
  Body body;
  // Changes the settings: takes its place in the settings line as it arrives.
  bool in_settings_line = false;
};

// The index in find keeps pointers to these entries, so the vector must not grow or be reordered
// once built. The trailing true on set_settings fills in_settings_line; dispatch looks at that
// flag only for commands that are not at_once, so setting both would leave the settings line
// unused.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"get_settings", false, body_get_settings},
      {"set_settings", false, body_set_settings, true},
      {"has_claude_key", true, body_has_claude_key},
      {"get_status", false, body_get_status},
      {"get_transcript", false, body_get_transcript},
      {"get_voice", false, body_get_voice},
      {"voice_record", false, body_voice_record},
      {"voice_delete", false, body_voice_delete},
      {"list_history", false, body_list_history},
      {"delete_history_item", false, body_delete_history_item},
      {"clear_history", false, body_clear_history},
      {"list_models", false, body_list_models},
      {"download_model", false, body_download_model},
      {"cancel_download", false, body_cancel_download},
      {"dictation", false, body_dictation},
      {"mic_test", false, body_mic_test},
      {"list_input_devices", false, body_list_input_devices},
      {"copy_text", false, body_copy_text},
      {"close_pill", false, body_close_pill},
      {"put_here", false, body_put_here},
      {"type_as_said", true, body_type_as_said},
      {"get_shortcut_info", false, body_get_shortcut_info},
      {"pause_shortcut", false, body_pause_shortcut},
      {"add_gnome_shortcut", false, body_add_gnome_shortcut},
      {"style_from_messages", false, body_style_from_messages},
      {"set_claude_key", false, body_set_claude_key},
      {"style_setup_completed", true, body_style_setup_completed},
      {"close_write_like_me", true, body_close_write_like_me},
      {"send_feedback", false, body_send_feedback},
      {"check_updates", false, body_check_updates},
      {"get_update_status", false, body_get_update_status},
      {"restart_to_update", false, body_restart_to_update},
      {"mcp_command", false, body_mcp_command},
      {"open_licenses", false, body_open_licenses},
      {"quit", false, body_quit},
      {"open_microphone_settings", false, body_nothing},
      {"request_accessibility", false, body_nothing},
      {"overlay_viewport", false, body_overlay_viewport},
      {"overlay_hit_area", false, body_overlay_hit_area},
      {"open_window", false, body_open_window},
      {"onboarding_viewport", false, body_onboarding_viewport},
      {"complete_onboarding", false, body_complete_onboarding},
      {"get_diagnostics", false, body_get_diagnostics},
  };
  return commands;
}

const Command* find(std::string_view name) {
  // Built from the table on the first lookup. If a name stood in the table twice, the later entry
  // would win here, while command_names would still list both.
  static const std::map<std::string_view, const Command*> index = [] {
    std::map<std::string_view, const Command*> out;
    for (const Command& command : table()) out[command.name] = &command;
    return out;
  }();
  auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

// How a JSON value looks in a type message.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The replace handler matters for text that is not valid UTF-8: the default handler of dump
    // throws on it, while this one puts a replacement character in its place. The quotes around
    // the text come from dump itself.
    case json::value_t::string: return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Puts the argument and command names in front of a decoding error. With the number 5 under "on"
// for mic_test the whole text reads: invalid args `on` for command `mic_test`: invalid type:
// integer `5`, expected a boolean.
std::string invalid(const shell::Invocation& call, std::string_view key, const std::string& message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, message);
}

// The value under the key; the missing-key error when there is none.
core::Result<const json*, std::string> lookup(const shell::Invocation& call, std::string_view key) {
  // Arguments that are not an object at all end in the same missing-key error. The pointer handed
  // back points into call.args, so it is good only while the invocation lives and is not changed.
  if (call.args.is_object()) {
    auto found = call.args.find(key);
    if (found != call.args.end()) return &*found;
  }
  return core::err(invalid(call, key, fmt::format("command {} missing required key {}", call.command, key)));
}

std::string type_error(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Command& command : table()) out.push_back(command.name);
    return out;
  }();
  return names;
}

bool runs_at_once(std::string_view command) {
  // An unknown name gives false, the same answer as a known command that runs as a task.
  const Command* found = find(command);
  return found && found->at_once;
}

core::Result<std::string, std::string> text_arg(const shell::Invocation& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value.ok()) return core::err(value.error());
  if (!value.value()->is_string()) return core::err(invalid(call, key, type_error(*value.value(), "a string")));
  return value.value()->get<std::string>();
}

core::Result<std::optional<std::string>, std::string> optional_text_arg(const shell::Invocation& call,
                                                                        std::string_view key) {
  auto value = lookup(call, key);
  // A missing key and an explicit null both mean "not given" and yield an empty optional. A value
  // of another type is still an error, so a number is not quietly dropped.
  if (!value.ok() || value.value()->is_null()) return std::optional<std::string>();
  if (!value.value()->is_string()) return core::err(invalid(call, key, type_error(*value.value(), "a string")));
  return std::optional<std::string>(value.value()->get<std::string>());
}

core::Result<bool, std::string> bool_arg(const shell::Invocation& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value.ok()) return core::err(value.error());
  if (!value.value()->is_boolean()) return core::err(invalid(call, key, type_error(*value.value(), "a boolean")));
  return value.value()->get<bool>();
}

core::Result<double, std::string> number_arg(const shell::Invocation& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value.ok()) return core::err(value.error());
  // Integers pass this check too, so 3 arrives as 3.0. Whole numbers beyond 2^53 may lose their
  // last digits in the conversion.
  if (!value.value()->is_number()) return core::err(invalid(call, key, type_error(*value.value(), "f64")));
  return value.value()->get<double>();
}

core::Result<settings::Settings, std::string> settings_arg(const shell::Invocation& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value.ok()) return core::err(value.error());
  if (!value.value()->is_object()) {
    return core::err(invalid(call, key, type_error(*value.value(), "struct Settings")));
  }
  // The settings decoder takes JSON text, so the value is written out again first, with invalid
  // UTF-8 replaced to keep dump from throwing. An error from the decoder is wrapped with the key
  // and command like the other argument errors.
  auto decoded = settings::settings_from_json_text(value.value()->dump(-1, ' ', false, json::error_handler_t::replace));
  if (!decoded.ok()) return core::err(invalid(call, key, decoded.error()));
  return std::move(decoded.value());
}

// The return value says whether the name is known, not whether the body succeeded. Failures of the
// body, and a task that could not be started, are reported through the reply with true returned.
bool dispatch(const lib::App& app, shell::Invocation call, shell::Reply reply) {
  const Command* command = find(call.command);
  if (!command) return false;
  if (command->at_once) {
    // The reply is called before dispatch returns, on the caller's own thread, so a body marked
    // at_once must not block.
    reply(command->body(app, call));
    return true;
  }
  std::shared_ptr<SettingsTurn> turn;
  // The place in line is taken here, on the calling thread, and waited for inside the task. Two
  // set_settings calls therefore keep their order of arrival even if the second task gets to run
  // first, and the caller is not held up. Taking the turn inside the task would lose that order.
  if (command->in_settings_line) turn = std::make_shared<SettingsTurn>(SettingsTurn::Wait::later);
  // The app, body and invocation are owned by the closure because the task can outlive this call.
  // The reply is copied rather than moved, since the failure branch below still needs it.
  bool started = shell::spawn_task([app, body = command->body, call = std::move(call), reply,
                                    turn = std::move(turn)]() mutable {
    if (turn) turn->wait();
    shell::CommandResult result = body(app, call);
    // Let go before replying, so that the place in the settings line is not held while the reply
    // runs.
    turn.reset();
    reply(std::move(result));
  });
  // By now call and turn have been moved into the closure; the reply is the one piece still usable
  // here.
  if (!started) reply(core::err(std::string("failed to spawn a task")));
  return true;
}

void window_destroyed(const std::string& label) {
  // With no registered app there is nothing to undo. Both calls get the window's label, because a
  // pause or a test belongs to the window that started it.
  if (std::optional<lib::App> app = lib::registered_app()) {
    resume_shortcuts_of(*app, label);
    stop_mic_test_of(*app, label);
  }
}

bool dispatch_command(shell::Invocation call, shell::Reply reply) {
  // Set-up registers the state before any window exists.
  std::optional<lib::App> app = lib::registered_app();
  if (!app) {
    // Unknown names are refused in the same way before and after start-up. Only a known command
    // gets the "still starting" error, and it counts as handled.
    if (!find(call.command)) return false;
    reply(core::err(std::string("Quorvane is still starting")));
    return true;
  }
  return dispatch(*app, std::move(call), std::move(reply));
}

}  // namespace commands
