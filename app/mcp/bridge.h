#pragma once
// The bridge from `quorvane mcp` to the running program: one request over a
// fresh connection to the control socket, one reply back.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/request.h"
#include "core/result.h"

namespace mcp {

inline constexpr std::string_view kNotRunning =
    "Quorvane is not running, or \"Let AI tools use Quorvane\" is off. Turn it on in Quorvane → Settings → General.";
inline constexpr std::string_view kNoAnswer = "Quorvane did not answer";

// The "ok" value of the reply, or an error sentence: the reply's "err", the
// not-running text, or what went wrong on the way. Only a socket served by
// this user in a folder private to this user is sent anything; a refusal is
// also written to standard error. A program that has not answered
// reply_limit(request) after the call was asked for (it may have waited for
// a thread) gives the no-answer text with that time.
core::Result<nlohmann::json, std::string> call_app(
    const Request& request, std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());

// How long a request's answer is waited for: a file's transcription takes
// its time, every other request is answered at once by a program that works.
std::chrono::seconds reply_limit(const Request& request);

// `quorvane mcp --check`: pings the program; the sentence to print, or the
// error text.
core::Result<std::string, std::string> run_check();

// Where to look for the socket: the server's path, and, when
// XDG_RUNTIME_DIR is unset (as in the minimal environment that MCP clients
// start servers with), the user's private /run/user/{uid}/quorvane too.
std::vector<std::filesystem::path> socket_candidates();

}  // namespace mcp
