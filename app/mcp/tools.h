#pragma once
// The eleven MCP tools: each reads its arguments into its parameter record,
// sends one control request to the running program and turns the reply into
// a tool result.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/bridge.h"
#include "core/result.h"

namespace mcp {

// A JSON-RPC error: code and message.
struct RpcError {
  int code;
  std::string message;
};

// What a tool call gives: the tool result, or the error for arguments that
// do not fit.
using ToolOutcome = core::Result<nlohmann::json, RpcError>;

struct Tool {
  std::string_view name;
  std::string_view description;
  const nlohmann::json* input_schema;
  // Reads the arguments (null when the call has none) into the request.
  core::Result<Request, RpcError> (*request)(const nlohmann::json& arguments);
  bool capture_pill = false;
};

// The eleven tools, sorted by name.
const std::vector<Tool>& tool_table();
const Tool* find_tool(std::string_view name);

// The "tools/list" entries: name, description, inputSchema.
nlohmann::json list_tools();

// Reads the arguments and calls the program; blocks until it answers or the
// call's time, counted from `asked`, is up.
ToolOutcome call_tool(const Tool& tool, const nlohmann::json& arguments,
                      std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// A bridge result as a tool result: an error as one text item marked as an
// error, a string as itself, any other value as pretty JSON.
nlohmann::json tool_result(const core::Result<nlohmann::json, std::string>& reply);
// capture_pill's: the image item first (when "png" is a string), then the
// "pill" object as pretty JSON.
nlohmann::json capture_pill_result(const core::Result<nlohmann::json, std::string>& reply);

// Two-space indent, ": " after names, members sorted, no final line feed.
std::string pretty_json(const nlohmann::json& value);

}  // namespace mcp
