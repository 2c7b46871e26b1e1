#include "app/mcp/stdio-server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/mcp/call-threads.h"
#include "app/mcp/input-lines.h"
#include "app/mcp/tools.h"
#include "core/strict-json.h"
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
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Tool arguments may nest as deep as the record reader takes (127 levels);
// they sit two levels down in a message. Copying or writing a value recurses,
// so nothing deeper is copied or written.
const std::size_t kMaxMessageDepth = strict_json::Options{}.max_depth + 2;

// The member, or null when `object` is no object or lacks it; never a copy.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// How deep arrays and objects nest (a scalar is 0), found without recursion
// and given up on past `limit`.
std::size_t nesting_depth(const json& value, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty() && deepest <= limit) {
    auto [next, depth] = pending.back();
    pending.pop_back();
    if (!next->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const json& child : *next) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";

// A request of the newest version says so in its own metadata; there is no
// handshake to agree on it.
bool made_under_newest(const json& params) {
  const json* version = member(params, "_meta") ? member(params["_meta"], kMetaVersion) : nullptr;
  return version && version->is_string() && version->get_ref<const std::string&>() == kNewest;
}

// What the newest version's request metadata lacks; empty when it is whole.
std::vector<std::string> meta_problems(const json& meta) {
  std::vector<std::string> problems;
  const json* capabilities = member(meta, kMetaCapabilities);
  if (!capabilities) {
    problems.push_back(fmt::format("{} is missing", kMetaCapabilities));
  } else if (!capabilities->is_object()) {
    problems.push_back(fmt::format("{} is not an object", kMetaCapabilities));
  }
  if (const json* info = member(meta, kMetaClientInfo)) {
    const json* name = member(*info, "name");
    const json* version = member(*info, "version");
    if (!name || !name->is_string() || !version || !version->is_string()) {
      problems.push_back(fmt::format("{} is not an object with a string name and version", kMetaClientInfo));
    }
  }
  return problems;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A request's id as JSON text, as the request wrote it: the JSON library
// reads a number such as 2^64+1 as a double, which would come back as
// another number, so a number's literal is taken from the line itself.
struct RequestId {
  std::string text = "null";
};

RequestId request_id(const json& id, std::string_view line) {
  if (id.is_number_float()) {
    // The library keeps the last of duplicate members; so does this.
    if (auto parsed = strict_json::parse(line); parsed && parsed->is_object()) {
      const strict_json::Value* found = nullptr;
      for (const strict_json::Member& m : parsed->members) {
        if (m.key == "id") found = &m.value;
      }
      if (found && found->is_number()) return {found->text};
    }
  }
  return {dump(id)};
}

class Server {
 public:
  explicit Server(std::ostream& out) : out_(out) {}

  // Each answer is written whole, under the lock, its members in name order.
  void send(std::string line) {
    std::lock_guard lock(out_mutex_);
    out_ << line << '\n';
    out_.flush();
  }
  void answer(const RequestId& id, const json& result) {
    send(R"({"id":)" + id.text + R"(,"jsonrpc":"2.0","result":)" + dump(result) + "}");
  }
  void fail(const RequestId& id, int code, std::string message) {
    send(R"({"error":)" + dump({{"code", code}, {"message", std::move(message)}}) + R"(,"id":)" + id.text +
         R"(,"jsonrpc":"2.0"})");
  }

  // One request (it has an id); notifications never get here.
  void handle(const RequestId& id, const std::string& method, const json& params) {
    if (method == "initialize") {
      const json* requested = member(params, "protocolVersion");
      json result = server_description();
      result["protocolVersion"] =
          agreed_version(requested && requested->is_string() ? requested->get_ref<const std::string&>() : "");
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
  void call(const RequestId& id, const json& params) {
    const json* name = member(params, "name");
    const Tool* tool = find_tool(name && name->is_string() ? name->get_ref<const std::string&>() : "");
    if (!tool) return fail(id, kInvalidParams, "tool not found");
    const json* given = member(params, "arguments");
    json arguments = given ? *given : json();
    auto started = calls_.start([this, id, tool, arguments = std::move(arguments),
                                 asked = std::chrono::steady_clock::now()] {
      ToolOutcome outcome = call_tool(*tool, arguments, asked);
      if (outcome.ok()) {
        answer(id, std::move(*outcome));
      } else {
        fail(id, outcome.error().code, outcome.error().message);
      }
    });
    if (!started.ok()) answer(id, tool_result(core::err("quorvane mcp cannot start this call: " + started.error())));
  }

  std::ostream& out_;
  std::mutex out_mutex_;
  CallThreads calls_;  // last: its threads are joined before the rest goes
};

}  // namespace

std::string_view agreed_version(std::string_view requested) {
  for (std::string_view version : kVersions) {
    if (version == requested && version != kNewest) return version;
  }
  return kVersions[kVersions.size() - 2];
}

core::Result<void, std::string> serve_stdio(std::istream& in, std::ostream& out) {
  static const json kNoParams = json::object();
  Server server(out);
  // Until "initialize" is answered, or a request of the newest version (which
  // has no handshake) is served.
  bool serving = false;
  std::string line;
  for (InputLine got; (got = read_line(in, line)) != InputLine::End;) {
    if (got == InputLine::TooLong) {
      server.fail({}, kInvalidRequest, fmt::format("Invalid Request: a line longer than {} bytes", kMaxInputLine));
      continue;
    }
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) continue;
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      server.fail({}, kParseError, "Parse error");
      continue;
    }
    const json* method = member(message, "method");
    const json* id = member(message, "id");
    // Answers are not taken; a reply to a server request never comes, as none is sent.
    if (!method && id) continue;
    if (id && !id->is_string() && !id->is_number()) {
      server.fail({}, kInvalidRequest, "Invalid Request");
      continue;
    }
    const RequestId reply_id = id ? request_id(*id, line) : RequestId{};
    const json* jsonrpc = member(message, "jsonrpc");
    if (!method || !method->is_string() || !jsonrpc || !jsonrpc->is_string() ||
        jsonrpc->get_ref<const std::string&>() != "2.0") {
      server.fail(reply_id, kInvalidRequest, "Invalid Request");  // batches too
      continue;
    }
    if (!id) continue;  // notifications are never answered
    if (nesting_depth(message, kMaxMessageDepth) > kMaxMessageDepth) {
      server.fail(reply_id, kInvalidParams, "failed to deserialize parameters: recursion limit exceeded");
      continue;
    }
    const std::string& name = method->get_ref<const std::string&>();
    const json& params = member(message, "params") ? message["params"] : kNoParams;
    if (made_under_newest(params)) {
      if (auto problems = meta_problems(params["_meta"]); !problems.empty()) {
        server.fail(reply_id, kInvalidParams,
                    fmt::format("request _meta is missing or has malformed required fields: {}",
                                fmt::join(problems, ", ")));
        continue;
      }
      if (name == "ping") {  // the newest version has no ping
        server.fail(reply_id, kMethodNotFound, name);
        continue;
      }
      serving = true;
    } else if (!serving && name != "initialize" && name != "ping" && name != "server/discover") {
      return core::err("expected initialize request, got: " + name);
    }
    if (name == "initialize") serving = true;
    server.handle(reply_id, name, params);
  }
  if (!serving) return core::err(std::string("connection closed: initialize request"));
  return {};
}

core::Result<void, std::string> run_server() {
  // Call threads do little each: two malloc arenas serve them all, where
  // glibc would reserve 64 MiB of address space for up to eight a core.
  ::mallopt(M_ARENA_MAX, 2);
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);  // reading never flushes the answers' stream
  return serve_stdio(std::cin, std::cout);
}

}  // namespace mcp
