/*
 * Turns a tool's JSON arguments into a typed request, passes that to the bridge and wraps the
 * reply as tool content. One table, built on first use and constant afterwards, drives both the
 * listing and the calls; a row with parameters takes its schema and its reader from the same
 * record type, so what is advertised and what is read stay together. Arguments that do not fit end
 * as an RPC error before the program is contacted, while a failed call comes back as an ordinary
 * result flagged as an error.
 */
#include "app/mcp/tools.h"

#include <algorithm>

#include "app/mcp/schemas.h"
#include "core/strict-json.h"

namespace mcp {
namespace {

using nlohmann::json;

// Arguments are read by the control request's own field rules; unknown
// members are ignored, refusals have no position.
template <class Record>
core::Result<Request, RpcError> read_arguments(const json& arguments) {
  // A call without arguments becomes {}, so the record's own field rules decide whether that is
  // enough. Any other value, even a non-object, goes on unchanged.
  json object = arguments.is_null() ? json::object() : arguments;
  // Going through text converts the value into the form read_record takes. With `replace`, invalid
  // UTF-8 becomes U+FFFD; the default handler would throw here.
  auto value = strict_json::parse(object.dump(-1, ' ', false, json::error_handler_t::replace));
  auto record = value.ok() ? read_record<Record>(*value) : core::err(value.error().describe());
  // -32602 is JSON-RPC's "invalid params". Parse failures and field failures both arrive here and
  // share the prefix.
  if (!record.ok()) return core::err(RpcError{-32602, "failed to deserialize parameters: " + record.error()});
  return Request(std::move(*record));
}

// Drops the arguments unread, so even a malformed value is accepted for these tools.
template <class Op>
core::Result<Request, RpcError> no_arguments(const json&) {
  return Request(Op{});
}

json text_item(std::string text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

json result(json content, bool is_error) {
  return json{{"content", std::move(content)}, {"isError", is_error}, {"resultType", "complete"}};
}

}  // namespace

// Callers may keep pointers to the rows: the vector is never changed once the static is
// initialised.
const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> table = [] {
    // Rows hold string views and a bare schema pointer, so the texts and schemas must outlive the
    // table. The trailing `true` on capture_pill selects the image form of the result in
    // call_tool.
    std::vector<Tool> tools{
        {"transcribe_file",
         "Transcribe an audio file (WAV) to text on this computer, with Quorvane's speech model and word fixes. "
         "Nothing leaves the computer.",
         &input_schema<TranscribeParams>(), read_arguments<TranscribeParams>},
        {"search_history",
         "Search the user's past dictations, newest first: text, the app it went to, when, and whether it was "
         "delivered.",
         &input_schema<HistoryParams>(), read_arguments<HistoryParams>},
        {"add_word_fix",
         "Teach Quorvane a correction: from the next dictation on it writes `meant` wherever it heard `heard`. "
         "Use when a word keeps being transcribed wrong.",
         &input_schema<WordFixParams>(), read_arguments<WordFixParams>},
        {"remove_word_fix", "Remove a word fix by what Quorvane heard (see get_settings for the list).",
         &input_schema<RemoveWordFixParams>(), read_arguments<RemoveWordFixParams>},
        {"get_settings",
         "Quorvane's settings: speech model and the installed models, toggle or hold, pill position, how many "
         "dictations are kept, word fixes, shortcut, and the user's own switches.",
         &empty_schema(), no_arguments<GetSettings>},
        {"change_settings",
         "Change everyday settings: speech model (installed ones only), toggle or hold to talk, pill position, how "
         "many dictations to keep. Only the fields given change. Usage stats, AI tools access, launch at login and "
         "the shortcut keys can only be changed by the user in Settings.",
         &input_schema<SettingsParams>(), read_arguments<SettingsParams>},
        {"send_feedback",
         "Send feedback to the people making Quorvane (a bug report, an idea). Only when the user asked for it, "
         "with a message they have read: it leaves the computer with the app version and operating system, nothing "
         "else. Leave out dictated text and log lines unless the user chose to include them.",
         &input_schema<FeedbackParams>(), read_arguments<FeedbackParams>},
        {"get_state",
         "What Quorvane is doing and on which setup: dictation phase, target app, input method, speech model, last "
         "session timings, shortcut, display session. For debugging.",
         &empty_schema(), no_arguments<State>},
        {"get_logs", "Recent lines of Quorvane's log, oldest first. For debugging.", &input_schema<LogsParams>(),
         read_arguments<LogsParams>},
        {"set_log_level",
         "Change how much Quorvane logs, without restarting (\"debug\" for more detail, \"info\" to go back). At "
         "debug level the log also holds dictated text.",
         &input_schema<LogLevelParams>(), read_arguments<LogLevelParams>},
        {"capture_pill",
         "Picture of the dictation pill as it looks now (PNG, only while it is shown), with its position and size "
         "on screen. For debugging.",
         &empty_schema(), no_arguments<CapturePill>, true},
    };
    // Rows can be added above in any order; byte order puts "capture_pill" before
    // "change_settings", since 'a' < 'h'.
    std::sort(tools.begin(), tools.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
    return tools;
  }();
  return table;
}

// Exact, case-sensitive match. An unknown name gives null, which must be tested before call_tool,
// as that takes a reference.
const Tool* find_tool(std::string_view name) {
  for (const Tool& tool : tool_table()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

json list_tools() {
  json tools = json::array();
  for (const Tool& tool : tool_table()) {
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", *tool.input_schema}});
  }
  return tools;
}

ToolOutcome call_tool(const Tool& tool, const json& arguments, std::chrono::steady_clock::time_point asked) {
  auto request = tool.request(arguments);
  if (!request.ok()) return core::err(std::move(request).error());
  auto reply = call_app(*request, asked);
  // An error in `reply` still makes a successful ToolOutcome; both converters put its text in the
  // content.
  return tool.capture_pill ? capture_pill_result(reply) : tool_result(reply);
}

std::string pretty_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

json tool_result(const core::Result<json, std::string>& reply) {
  if (!reply.ok()) return result(json::array({text_item(reply.error())}), true);
  // Sent raw, because dumping a string as JSON would add quotes and turn each line break into \n.
  if (reply->is_string()) return result(json::array({text_item(reply->get<std::string>())}), false);
  return result(json::array({text_item(pretty_json(*reply))}), false);
}

json capture_pill_result(const core::Result<json, std::string>& reply) {
  if (!reply.ok()) return tool_result(reply);
  json content = json::array();
  const json& value = *reply;
  if (value.is_object()) {
    // A missing or non-string "png" only drops the image; the text item below is still sent.
    if (auto png = value.find("png"); png != value.end() && png->is_string()) {
      content.push_back({{"type", "image"}, {"data", *png}, {"mimeType", "image/png"}});
    }
  }
  // `value` is const, and operator[] on a const json must not be given a missing key, hence the
  // contains test. Without a "pill" the text item reads "null".
  json pill = value.is_object() && value.contains("pill") ? value["pill"] : json(nullptr);
  content.push_back(text_item(pretty_json(pill)));
  return result(std::move(content), false);
}

}  // namespace mcp
