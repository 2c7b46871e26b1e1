// The MCP stdio server on raw JSON-RPC lines, its tools against a stand-in
// control server that records the request lines and replays replies, and the
// bridge's reply rules.
#include "app/mcp/stdio-server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/mcp/bridge.h"
#include "app/mcp/input-lines.h"
#include "app/mcp/tools.h"
#include "app/mcp/unix-socket.h"
#include "app/mcp/test-support.h"

namespace {

using nlohmann::json;
using namespace mcp_testing;

// Runs serve_stdio inside the test process over string streams, so each call of serve is one whole
// session, from its first line to the end of input. The runtime directory is a fresh temporary
// one: tool calls find no program and get the not-running text, unless a test puts a StandIn at
// mcp::socket_path() and queues its replies first. Tool calls are answered on their own threads,
// so tests find those answers with by_id and use positions just where the order is fixed. Answers
// without an id of their own, such as parse errors, can be found by position alone.
class Mcp : public testing::Test {
 protected:
  Mcp() : runtime_("XDG_RUNTIME_DIR", dir_.path().c_str()) {}

  // The answers to the given lines, one JSON value each, and start-up's result.
  std::vector<json> serve(const std::string& input, core::Result<void, std::string>* outcome = nullptr) {
    // The whole input is there before serving starts, and the end of the string is the end of
    // input. The output is read only after serve_stdio has returned, so answers from tool threads
    // must be written by then.
    std::istringstream in(input);
    std::ostringstream out;
    auto served = mcp::serve_stdio(in, out);
    // A failed start-up doesn't discard the answers: both are handed back, and a test can check
    // that a session answered something and still failed.
    if (outcome) *outcome = served;
    std::vector<json> answers;
    std::istringstream lines(out.str());
    // json::parse throws on text that is no JSON, so an answer that is cut, or mixed with another,
    // fails the test here.
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    return answers;
  }
  // Takes id 0, so tests number their own requests from 1. Sent first, its answer is answers[0].
  static std::string init(const char* version = "2025-06-18") {
    return json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                {"params", {{"protocolVersion", version}, {"capabilities", json::object()},
                            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
               .dump() +
           "\n";
  }
  static std::string call(int id, const std::string& tool, json arguments = nullptr) {
    json params = {{"name", tool}};
    // A null leaves "arguments" out altogether, which is how a tool called without any is tested;
    // an empty object would be sent as such.
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump() + "\n";
  }
  // The answer with this id.
  static json by_id(const std::vector<json>& answers, int id) {
    for (const json& a : answers) {
      // The key is checked first because reading a missing key of a const json is undefined. Null
      // and string ids compare unequal to the number and are passed over.
      if (a.contains("id") && a["id"] == id) return a;
    }
    // Indexing this null with ["result"] or ["error"] gives null again, so a missing answer shows
    // up as a failed comparison, not as an exception.
    return nullptr;
  }

  // Must stay above runtime_: members are built in the order of declaration, and runtime_ is given
  // this directory's path. It is also destroyed after runtime_.
  TempDir dir_;
  ScopedEnv runtime_;
};

TEST_F(Mcp, InitializeAgreesOnAVersionAndDescribesTheServer) {
  // Each pair is the version asked for and the one agreed on. Versions too new, too old or no date
  // at all fall back to 2025-11-25. So does 2026-07-28, which the server supports but which has no
  // handshake to agree on it in.
  const std::pair<const char*, const char*> versions[] = {
      {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"},
      {"2030-01-01", "2025-11-25"}, {"2023-01-01", "2025-11-25"}, {"soon", "2025-11-25"},
  };
  for (const auto& [asked, agreed] : versions) {
    auto answers = serve(init(asked));
    ASSERT_EQ(answers.size(), 1u) << asked;
    EXPECT_EQ(answers[0]["result"]["protocolVersion"], agreed) << asked;
  }
  json result = serve(init())[0]["result"];
  EXPECT_EQ(result["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(result["serverInfo"], (json{{"name", "quorvane"}, {"version", "0.1.9"}}));
  EXPECT_EQ(result["instructions"],
            "Quorvane is the user's local dictation app (speech to text where you type). These tools reach the "
            "running app on this computer.");
}

TEST_F(Mcp, AnswersEveryMethodAndNeverANotification) {
  // Line ends are mixed on purpose: a carriage return before the line feed must not matter. The
  // two notifications, one of them of an unknown kind, must leave no line in the output.
  std::string input = init() + "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\r\n" +
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/whatever\",\"params\":{}}\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/list\"}\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/subscribe\",\"params\":{\"uri\":\"x\"}}\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"Tools/List\"}\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":\"five\",\"method\":\"server/discover\"}\n" +
                      "not json\n[{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}]\n" + call(7, "get_status") +
                      call(8, "transcribe_file") + "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"prompts/get\"}\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"completion/complete\"}\n";
  core::Result<void, std::string> outcome;
  auto answers = serve(input, &outcome);
  EXPECT_TRUE(outcome.ok());
  // Initialize, the ids 1 to 4, "five", the broken line, the batch, and the ids 7 to 10: 12
  // answers. The ping with id 6 inside the batch gets none of its own.
  ASSERT_EQ(answers.size(), 12u);
  EXPECT_EQ(by_id(answers, 1)["result"], json::object());
  EXPECT_EQ(by_id(answers, 2)["result"], (json{{"resources", json::array()}}));
  // The message is the method's name as it was sent. "Tools/List" below is unknown as well, since
  // names are matched with their case.
  EXPECT_EQ(by_id(answers, 3)["error"], (json{{"code", -32601}, {"message", "resources/subscribe"}}));
  EXPECT_EQ(by_id(answers, 4)["error"], (json{{"code", -32601}, {"message", "Tools/List"}}));
  // by_id takes numbers only, so the string id is looked for by hand. This reads "id" unchecked,
  // which holds because errors without a known id carry it as null.
  json discover;
  for (const json& a : answers) {
    if (a["id"] == "five") discover = a["result"];
  }
  EXPECT_EQ(discover["supportedVersions"],
            (json{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  // Found by position, as both have a null id. Six answers come before: initialize, 1 to 4 and
  // "five". Text that is no JSON is a parse error (-32700), while the batch is valid JSON but no
  // request (-32600).
  EXPECT_EQ(answers[6]["error"]["code"], -32700);
  EXPECT_EQ(answers[7]["error"]["code"], -32600);
  // An unknown tool is an invalid parameter of tools/call (-32602), not an unknown method
  // (-32601).
  EXPECT_EQ(by_id(answers, 7)["error"], (json{{"code", -32602}, {"message", "tool not found"}}));
  EXPECT_EQ(by_id(answers, 8)["error"],
            (json{{"code", -32602}, {"message", "failed to deserialize parameters: missing field `path`"}}));
  EXPECT_EQ(by_id(answers, 9)["error"]["message"], "prompts/get");
  EXPECT_EQ(by_id(answers, 10)["result"], (json{{"completion", {{"values", json::array()}}}}));
}

// A client matches an answer to its request by the id's text: numbers the
// JSON library would read as doubles come back as they were written, in
// answers and in errors, and tool calls answered on their own threads too.
TEST_F(Mcp, IdsAreEchoedAsWritten) {
  // The first is 2^64 + 1, one past what 64 bits hold twice over; 2^64 - 1 and -2^63 are the
  // outermost integers that fit. Parsed and dumped again, 1e2 would come back as 100.0 and -12.50
  // as -12.5. The number 7 and the string "7" must stay different.
  const char* ids[] = {"18446744073709551617", "1.0", "1e2", "-12.50", "123456789012345678901234567890",
                       "18446744073709551615", "-9223372036854775808", "7", "\"7\""};
  for (const char* id : ids) {
    std::istringstream in(init() + "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\"}\n" +
                          "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"no/such\"}\n" +
                          "{\"jsonrpc\":\"2.0\",\"id\":" + id +
                          ",\"method\":\"tools/call\",\"params\":{\"name\":\"get_state\"}}\n");
    std::ostringstream out;
    ASSERT_TRUE(mcp::serve_stdio(in, out).ok());
    std::istringstream lines(out.str());
    std::vector<std::string> answers;
    // Kept as text: parsing the answers would lose the very spelling that is compared.
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), 4u) << id;
    // The library writes an object's keys in sorted order, so "id" comes first here and "error"
    // comes before it in the next answer.
    EXPECT_EQ(answers[1], std::string("{\"id\":") + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
    EXPECT_EQ(answers[2], std::string("{\"error\":{\"code\":-32601,\"message\":\"no/such\"},\"id\":") + id +
                              ",\"jsonrpc\":\"2.0\"}");
    // Only the start is compared. With no program running the call still gives a "result", since a
    // tool's failure is told inside it and not as a JSON-RPC error.
    EXPECT_TRUE(answers[3].starts_with(std::string("{\"id\":") + id + ",\"jsonrpc\":\"2.0\",\"result\":{"))
        << answers[3];
  }
}

TEST_F(Mcp, StartUpFailsWithoutInitialize) {
  core::Result<void, std::string> outcome;
  EXPECT_TRUE(serve("", &outcome).empty());
  ASSERT_FALSE(outcome.ok());
  // The input ended before any initialize came, which is a failure even when there was nothing to
  // answer.
  EXPECT_EQ(outcome.error(), "connection closed: initialize request");
  // A ping before initialize is answered.
  auto answers = serve("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", &outcome);
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_FALSE(outcome.ok());
}

TEST_F(Mcp, ListsElevenToolsSortedWithTheirSchemas) {
  auto answers = serve(init() + "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  json tools = by_id(answers, 1)["result"]["tools"];
  std::vector<std::string> names;
  for (const json& tool : tools) {
    names.push_back(tool["name"]);
    // Exactly three keys each, so a key added to the tools' description fails here.
    EXPECT_EQ(tool.size(), 3u) << tool["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"add_word_fix", "capture_pill", "change_settings", "get_logs",
                                             "get_settings", "get_state", "remove_word_fix", "search_history",
                                             "send_feedback", "set_log_level", "transcribe_file"}));
  // The indexes below follow the sorted names above: 4 is get_settings, 10 is transcribe_file and
  // 2 is change_settings. A new tool can shift them.
  EXPECT_EQ(tools[4]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(tools[10]["inputSchema"].dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"path":{"description":)"
            R"("Absolute path of a WAV file (any sample rate, mono or stereo). Convert\nother formats first, e.g. )"
            R"(`ffmpeg -i in.m4a -ar 16000 -ac 1 out.wav`.","type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["mode"]["anyOf"],
            (json{{{"$ref", "#/$defs/ShortcutMode"}}, {{"type", "null"}}}));
  // With nothing required, a client may send just the settings it wants changed.
  EXPECT_FALSE(tools[2]["inputSchema"].contains("required"));
}

TEST_F(Mcp, ToolsSendOneRequestAndShapeTheReply) {
  StandIn app(mcp::socket_path());
  app.reply("{\"ok\":\"log level is DEBUG\"}\n");
  app.reply("{\"ok\":[\"a\",\"b\"]}\r\n");
  app.reply("{\"err\":\"unknown level \\\"loud\\\"\"}\n");
  app.reply("{\"ok\":{\"pill\":{\"y\":2,\"x\":1},\"png\":\"iVBO\"}}\n");
  app.reply("{\"ok\":{\"pill\":{\"visible\":false},\"png\":null}}");
  auto answers = serve(init() + call(1, "set_log_level", {{"level", "debug"}, {"verbose", true}}));
  answers = serve(init() + call(2, "get_logs"));
  auto logs = by_id(answers, 2)["result"];
  // These two can share a session: the level 5 has the wrong type and is refused before anything
  // is sent, so only call 3 takes a reply.
  answers = serve(init() + call(3, "set_log_level", {{"level", "loud"}}) + call(4, "set_log_level", {{"level", 5}}));
  auto loud = by_id(answers, 3)["result"];
  auto typed = by_id(answers, 4)["error"];
  answers = serve(init() + call(5, "capture_pill", {{"x", 1}}));
  auto shown = by_id(answers, 5)["result"];
  answers = serve(init() + call(6, "capture_pill"));
  auto hidden = by_id(answers, 6)["result"];

  // Six calls make five requests. They are compared as text, so the order of keys counts, and
  // get_logs sends its absent arguments as nulls.
  EXPECT_EQ(app.requests(), (std::vector<std::string>{R"({"op":"set_log_level","level":"debug"})",
                                                      R"({"op":"logs","lines":null,"filter":null})",
                                                      R"({"op":"set_log_level","level":"loud"})",
                                                      R"({"op":"capture_pill"})", R"({"op":"capture_pill"})"}));
  EXPECT_EQ(logs, (json{{"content", {{{"type", "text"}, {"text", "[\n  \"a\",\n  \"b\"\n]"}}}},
                        {"isError", false},
                        {"resultType", "complete"}}));
  // An "err" reply becomes a normal result marked isError, with the program's words as its text. A
  // badly typed argument, in contrast, is a JSON-RPC error.
  EXPECT_EQ(loud["content"][0]["text"], "unknown level \"loud\"");
  EXPECT_EQ(loud["isError"], true);
  EXPECT_EQ(typed["code"], -32602);
  EXPECT_TRUE(typed["message"].get<std::string>().starts_with("failed to deserialize parameters: invalid type"));
  // A reply with a picture gives two parts, the image and then the pill's details without the
  // picture. A null "png" gives the details alone.
  ASSERT_EQ(shown["content"].size(), 2u);
  EXPECT_EQ(shown["content"][0], (json{{"type", "image"}, {"data", "iVBO"}, {"mimeType", "image/png"}}));
  EXPECT_EQ(shown["content"][1]["text"], "{\n  \"x\": 1,\n  \"y\": 2\n}");
  ASSERT_EQ(hidden["content"].size(), 1u);
  EXPECT_EQ(hidden["content"][0]["text"], "{\n  \"visible\": false\n}");
}

TEST_F(Mcp, TheBridgeMapsRepliesAndAbsence) {
  auto text = [](const core::Result<json, std::string>& r) { return r.ok() ? r->dump() : "err: " + r.error(); };
  EXPECT_EQ(text(mcp::call_app(mcp::Ping{})), "err: " + std::string(mcp::kNotRunning));
  auto checked = mcp::run_check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), mcp::kNotRunning);
  // Pins the length of the text, so a rewording that changes it must change this number too.
  EXPECT_EQ(mcp::kNotRunning.size(), 112u);

  // A stale socket file with nobody listening.
  fs::create_directories(mcp::socket_path().parent_path());
  {
    StandIn gone(mcp::socket_path());
  }
  EXPECT_EQ(text(mcp::call_app(mcp::Ping{})), "err: " + std::string(mcp::kNotRunning));
  fs::remove(mcp::socket_path());

  StandIn app(mcp::socket_path());
  // "ok" wins when it is present, even as null or beside an "err", and an "err" counts only as a
  // string. A connection closed without a byte reads as not running. The final line feed may be
  // missing, and whatever follows the first one is ignored.
  const std::pair<std::string, std::string> replies[] = {
      {"{\"ok\":null}\n", "null"},
      {"{\"ok\":1,\"err\":\"x\"}\n", "1"},
      {"{\"err\":\"no word fix for \\\"x\\\"\"}\n", "err: no word fix for \"x\""},
      {"{\"err\":5}\n", "err: Quorvane did not answer"},
      {"[]\n", "err: Quorvane did not answer"},
      {"{}\r\n", "err: Quorvane did not answer"},
      {"", "err: " + std::string(mcp::kNotRunning)},
      {"{\"ok\":\"pong\"}", "\"pong\""},
      {"{\"ok\":2}\nmore", "2"},
  };
  for (const auto& [reply, expected] : replies) {
    app.reply(reply);
    EXPECT_EQ(text(mcp::call_app(mcp::Ping{})), expected) << reply;
  }
  app.reply("not json\n");
  auto broken = mcp::call_app(mcp::Ping{});
  ASSERT_FALSE(broken.ok());
  // A reply that is no JSON has an error text of its own, apart from the one for no answer.
  EXPECT_NE(broken.error(), mcp::kNoAnswer);
  // The check takes any "ok" reply as proof that the program runs; it needn't be "pong".
  app.reply("{\"ok\":\"whatever\"}\n");
  checked = mcp::run_check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(*checked, "Quorvane is running and AI tools can use it (" + mcp::socket_path().string() + ").");
}

TEST_F(Mcp, NestingPastTheReadersLimitIsRefusedBeforeTheArgumentsAreRead) {
  // get_logs' "filter" holds arrays nested to make the arguments this deep;
  // the reader takes 127 levels.
  auto logs_call = [](std::size_t depth) {
    // The arguments object is itself the first level, hence depth - 1 arrays: for 127 the object
    // holds 126 of them.
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_logs","arguments":{"filter":)" +
           std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}}}\n";
  };
  // At 127 levels the arguments are read and fail on the filter's type; one level more and the
  // depth itself is the error. 5000 shows that far deeper input ends the same way.
  const std::pair<std::size_t, std::string> cases[] = {
      {127, "failed to deserialize parameters: invalid type: sequence, expected a string"},
      {128, "failed to deserialize parameters: recursion limit exceeded"},
      {5000, "failed to deserialize parameters: recursion limit exceeded"},
  };
  for (const auto& [depth, message] : cases) {
    auto answers = serve(init() + logs_call(depth));
    ASSERT_EQ(answers.size(), 2u) << depth;
    EXPECT_EQ(by_id(answers, 1)["error"], (json{{"code", -32602}, {"message", message}})) << depth;
  }
  // An id must be a string or a number; a request with any other is answered
  // without it.
  auto answers = serve(init() + R"({"jsonrpc":"2.0","id":[1],"method":"ping"})" "\n" +
                       R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})" "\n" +
                       R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})" "\n");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1], (json{{"jsonrpc", "2.0"}, {"id", nullptr},
                              {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));
  EXPECT_EQ(answers[2], answers[1]);
  // A fraction is still a number and so a valid id, unlike the array and the object before it.
  EXPECT_EQ(answers[3]["id"], 1.5);
}

TEST_F(Mcp, ALineIsTakenUpToOneMebibyte) {
  // Padded with spaces to the length wanted, line feed not counted.
  auto ping = [](int id, std::size_t length) {
    std::string text = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump();
    // Spaces after the opening brace leave the JSON's meaning as it was. The length must not be
    // below the text's own, or the unsigned difference wraps: with a one-digit id the text has 40
    // bytes, so ping(3, 40) adds none.
    text.insert(1, length - text.size(), ' ');
    return text + "\n";
  };
  auto answers = serve(init() + ping(1, mcp::kMaxInputLine) + ping(2, mcp::kMaxInputLine + 1) + ping(3, 40));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1], (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  // One byte over the limit, the line is refused with a null id, since its own id is never taken
  // from it. The third ping shows that serving goes on with the next line.
  EXPECT_EQ(answers[2], (json{{"jsonrpc", "2.0"}, {"id", nullptr},
                              {"error", {{"code", -32600},
                                         {"message", "Invalid Request: a line longer than 1048576 bytes"}}}}));
  EXPECT_EQ(answers[3]["id"], 3);
}

TEST_F(Mcp, RequestsOfTheNewestVersionCarryTheirOwnMetadata) {
  const json capabilities = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                             {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  auto request = [](int id, const char* method, json meta) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", {{"_meta", meta}}}}.dump() + "\n";
  };
  // Each request below has one thing different: this one lacks the capabilities, the next has them
  // as a string and a clientInfo without a version.
  json no_capabilities = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  json malformed = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                    {"io.modelcontextprotocol/clientCapabilities", "all"},
                    {"io.modelcontextprotocol/clientInfo", {{"name", "t"}}}};
  json with_info = capabilities;
  with_info["io.modelcontextprotocol/clientInfo"] = {{"name", "t"}, {"version", "1"}};
  json older = {{"io.modelcontextprotocol/protocolVersion", "2025-11-25"}};
  // No initialize: that version has no handshake.
  core::Result<void, std::string> outcome;
  auto answers = serve(request(1, "tools/list", capabilities) + request(2, "ping", with_info) +
                           request(3, "tools/list", no_capabilities) + request(4, "tools/list", malformed) +
                           request(5, "ping", older) + request(6, "server/discover", capabilities),
                       &outcome);
  // Requests that carry the newest version's metadata count as a start, where a plain ping without
  // initialize doesn't.
  EXPECT_TRUE(outcome.ok());
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(by_id(answers, 1)["result"]["tools"].size(), 11u);
  // The newest version has no ping, so the method is unknown there. The same ping under 2025-11-25
  // is answered below, and without the capabilities being asked for.
  EXPECT_EQ(by_id(answers, 2)["error"], (json{{"code", -32601}, {"message", "ping"}}));
  EXPECT_EQ(by_id(answers, 3)["error"],
            (json{{"code", -32602},
                  {"message", "request _meta is missing or has malformed required fields: "
                              "io.modelcontextprotocol/clientCapabilities is missing"}}));
  // Every field at fault is named in one message, so a client sees them all at once.
  EXPECT_EQ(by_id(answers, 4)["error"],
            (json{{"code", -32602},
                  {"message", "request _meta is missing or has malformed required fields: "
                              "io.modelcontextprotocol/clientCapabilities is not an object, "
                              "io.modelcontextprotocol/clientInfo is not an object with a string name and version"}}));
  EXPECT_EQ(by_id(answers, 5)["result"], json::object());
  EXPECT_EQ(by_id(answers, 6)["result"]["supportedVersions"].back(), "2026-07-28");
}

}  // namespace
