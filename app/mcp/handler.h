#pragma once
// The running program's side of every MCP tool: one parsed control request
// in, a JSON value or an error sentence out. Runs on a task-runtime thread and
// may block (a whole-file transcription); parallel calls are safe.
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/request.h"
#include "app/windows/windows.h"

namespace lib {
struct App;
}

namespace mcp {

Reply handle_request(const lib::App& app, Request request);

// The ops that only read (handler-read.cc) and those that change settings or
// act (handler-change.cc).
Reply handle_state(const lib::App& app);
Reply handle_logs(const LogsParams& params);
Reply handle_set_log_level(const LogLevelParams& params);
Reply handle_search_history(const lib::App& app, const HistoryParams& params);
Reply handle_get_settings(const lib::App& app);
Reply handle_add_word_fix(const lib::App& app, const WordFixParams& params);
Reply handle_remove_word_fix(const lib::App& app, const RemoveWordFixParams& params);
Reply handle_change_settings(const lib::App& app, const SettingsParams& params);
Reply handle_send_feedback(const FeedbackParams& params);
Reply handle_transcribe_file(const lib::App& app, const TranscribeParams& params);
Reply handle_capture_pill(const lib::App& app);

// The lines of a text: split at line feeds, a carriage return before a line
// feed dropped with it, no empty line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text);

// The word-fix text without the lines whose heard side (before the first
// "=>", trimmed) equals heard apart from ASCII case; lines joined with "\n".
std::string remove_fix_lines(std::string_view text, std::string_view heard);

// {"pill": {...}, "png": standard Base64 with padding, or null}
nlohmann::json pill_reply(const windows::PillCapture& capture);

}  // namespace mcp
