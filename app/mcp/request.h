#pragma once
// The control requests that `quorvane mcp` sends to the running program, one
// JSON line each, and the reply lines that come back. The same parameter
// records are the MCP tools' arguments.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/settings/enums.h"
#include "core/result.h"
#include "core/strict-json.h"

namespace mcp {

struct Ping {};
struct State {};
struct GetSettings {};
struct CapturePill {};

struct LogsParams {
  static constexpr std::string_view kName = "LogsParams";
  std::optional<std::uint64_t> lines;
  std::optional<std::string> filter;
};
struct LogLevelParams {
  static constexpr std::string_view kName = "LogLevelParams";
  std::string level;
};
struct HistoryParams {
  static constexpr std::string_view kName = "HistoryParams";
  std::optional<std::string> query;
  std::optional<std::string> app;
  std::optional<std::uint64_t> limit;
};
struct WordFixParams {
  static constexpr std::string_view kName = "WordFixParams";
  std::string heard;
  std::string meant;
};
struct RemoveWordFixParams {
  static constexpr std::string_view kName = "RemoveWordFixParams";
  std::string heard;
};
struct SettingsParams {
  static constexpr std::string_view kName = "SettingsParams";
  std::optional<std::string> model_id;
  std::optional<settings::ShortcutMode> mode;
  std::optional<settings::OverlayPosition> overlay_position;
  std::optional<std::uint64_t> history_keep;
};
struct FeedbackParams {
  static constexpr std::string_view kName = "FeedbackParams";
  std::string message;
  std::optional<std::string> email;
};
struct TranscribeParams {
  static constexpr std::string_view kName = "TranscribeParams";
  std::string path;
};

// One alternative per op, in the ops' order; each parameter record stands for
// the op that carries it (LogsParams is "logs", WordFixParams "add_word_fix").
using Request = std::variant<Ping, State, LogsParams, LogLevelParams, HistoryParams, WordFixParams,
                             RemoveWordFixParams, GetSettings, SettingsParams, FeedbackParams, TranscribeParams,
                             CapturePill>;

// "ping", "state", "logs", ...
std::string_view op_name(const Request& request);

// Compact JSON, "op" first, then every field in order (null when absent);
// no line feed.
std::string write_request(const Request& request);

// One request line (line feed included). Refusals are the reader's texts;
// those found in the JSON text or its "op" end in " at line L column C".
core::Result<Request, std::string> read_request(std::string_view line);

// A record from an already parsed object (MCP tool arguments): unknown members
// ignored, refusals without position.
template <class Record>
core::Result<Record, std::string> read_record(const strict_json::Value& object);

// A handler's answer: a value, or an error sentence.
using Reply = core::Result<nlohmann::json, std::string>;

// {"ok":value} or {"err":text}: compact, members sorted by name at every
// depth, invalid UTF-8 written as U+FFFD, one line feed at the end.
std::string write_reply(const Reply& reply);

}  // namespace mcp
