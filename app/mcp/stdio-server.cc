#include "app/mcp/stdio-server.h"

#include <array>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/mcp/tools.h"
#include "build-info.h"

namespace mcp {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kVersions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    "2026-07-28"};
// The newest version; it is never agreed through "initialize".
constexpr std::string_view kNewest = kVersions.back();

constexpr std::string_view kInstructions =
    "Quorvane is the user's local dictation app (speech to text where you type). These tools reach the running app "
    "on this computer.";

json server_description() {
  return json{{"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "quorvane"}, {"version", build_info::kVersion}}},
              {"instructions", kInstructions}};
}

// Methods that exist in the protocol but that this server does not serve are
// answered like unknown ones.
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

class Server {
 public:
  explicit Server(std::ostream& out) : out_(out) {}
  ~Server() {
    for (std::thread& call : calls_) call.join();
  }

  void send(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(out_mutex_);
    out_ << line << '\n';
    out_.flush();
  }
  void answer(const json& id, json result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }
  void fail(const json& id, int code, std::string message) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}});
  }

  // One request (it has an id); notifications never get here.
  void handle(const json& id, const std::string& method, const json& params) {
    if (method == "initialize") {
      std::string requested = params.is_object() && params.value("protocolVersion", json()).is_string()
                                  ? params["protocolVersion"].get<std::string>()
                                  : std::string();
      json result = server_description();
      result["protocolVersion"] = agreed_version(requested);
      answer(id, std::move(result));
    } else if (method == "ping") {
      answer(id, json::object());
    } else if (method == "server/discover") {
      json result = server_description();
      result["supportedVersions"] = kVersions;
      answer(id, std::move(result));
    } else if (method == "tools/list") {
      answer(id, {{"tools", list_tools()}});
    } else if (method == "tools/call") {
      call(id, params);
    } else if (method == "completion/complete") {
      answer(id, {{"completion", {{"values", json::array()}}}});
    } else if (method == "prompts/list") {
      answer(id, {{"prompts", json::array()}});
    } else if (method == "resources/list") {
      answer(id, {{"resources", json::array()}});
    } else if (method == "resources/templates/list") {
      answer(id, {{"resourceTemplates", json::array()}});
    } else {
      fail(id, kMethodNotFound, method);
    }
  }

 private:
  // Each call waits for the running program on a thread of its own, so a
  // long transcription does not hold up other requests.
  void call(const json& id, const json& params) {
    std::string name = params.is_object() && params.value("name", json()).is_string()
                           ? params["name"].get<std::string>()
                           : std::string();
    const Tool* tool = find_tool(name);
    if (!tool) return fail(id, kInvalidParams, "tool not found");
    json arguments = params.is_object() ? params.value("arguments", json()) : json();
    calls_.emplace_back([this, id, tool, arguments] {
      ToolOutcome outcome = call_tool(*tool, arguments);
      if (outcome.ok()) {
        answer(id, std::move(*outcome));
      } else {
        fail(id, outcome.error().code, outcome.error().message);
      }
    });
  }

  std::ostream& out_;
  std::mutex out_mutex_;
  std::vector<std::thread> calls_;
};

}  // namespace

std::string_view agreed_version(std::string_view requested) {
  for (std::string_view version : kVersions) {
    if (version == requested && version != kNewest) return version;
  }
  return kVersions[kVersions.size() - 2];
}

core::Result<void, std::string> serve_stdio(std::istream& in, std::ostream& out) {
  Server server(out);
  bool initialized = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) continue;
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      server.fail(nullptr, -32700, "Parse error");
      continue;
    }
    if (!message.is_object() || !message.value("method", json()).is_string() ||
        message.value("jsonrpc", json()) != "2.0") {
      // Answers and batches are not taken; a reply to a server request never comes, as none is sent.
      if (message.is_object() && !message.contains("method") && message.contains("id")) continue;
      server.fail(message.is_object() ? message.value("id", json()) : json(), -32600, "Invalid Request");
      continue;
    }
    std::string method = message["method"];
    bool is_request = message.contains("id");
    if (!is_request) continue;  // notifications are never answered
    json id = message["id"];
    json params = message.value("params", json::object());
    if (!initialized && method != "initialize" && method != "ping" && method != "server/discover") {
      return core::err(std::string("expected initialize request, got: ") + method);
    }
    if (method == "initialize") initialized = true;
    server.handle(id, method, params);
  }
  if (!initialized) return core::err(std::string("connection closed: initialize request"));
  return {};
}

core::Result<void, std::string> run_server() {
  std::ios::sync_with_stdio(false);
  return serve_stdio(std::cin, std::cout);
}

}  // namespace mcp
