#pragma once
// `quorvane mcp`: an MCP server on standard input and output (JSON-RPC 2.0,
// one message a line) whose tools reach the running program.
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mcp {

// The protocol version answered to an "initialize" that asks for `requested`.
std::string_view agreed_version(std::string_view requested);

// Serves until the input ends. The error is the start-up failure ("connection
// closed: initialize request" when the input ends before "initialize").
core::Result<void, std::string> serve_stdio(std::istream& in, std::ostream& out);

// The command line's entry: serve_stdio on the process's standard streams.
core::Result<void, std::string> run_server();

}  // namespace mcp
