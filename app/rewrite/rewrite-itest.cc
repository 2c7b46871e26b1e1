// Rewrites and style descriptions against a loopback HTTPS server that answers
// with canned replies (tests/support/https-test-server.py).
#include "app/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/rewrite/prompts.h"
#include "tests/support/https-server.h"
#include "tests/support/log-capture.h"
#include "tests/support/test-support.h"

namespace {

using nlohmann::json;
using testing_support::HttpsServer;
using testing_support::LogCapture;
using testing_support::TempDir;

constexpr const char* kKey = "sk-ant-test-7f3a9c";
constexpr std::string_view kHead = R"({"content":[{"type":"text","text":")";
constexpr std::string_view kTail = R"("}]})";

// A reply of one text block, `total` bytes long.
std::string reply_of_size(std::size_t total) {
  return std::string(kHead) + std::string(total - kHead.size() - kTail.size(), 'a') + std::string(kTail);
}

class Rewrite : public testing::Test {
 protected:
  // The API as a server answering `status` with the body `reply` (none when empty).
  rewrite::Api api(int status, const std::string& reply = "") {
    return rewrite::Api{https_.server().reply_url(status, reply), &https_.client()};
  }

  static std::string text_reply(const std::string& text) {
    return json{{"content", {{{"type", "text"}, {"text", text}}}}, {"stop_reason", "end_turn"}}.dump();
  }

  TempDir dir_;
  testing_support::TrustedHttps https_{dir_.path()};
};

TEST_F(Rewrite, SendsTheRequestBytesInOrder) {
  auto api = this->api(200, text_reply("Done."));
  ASSERT_EQ(rewrite::rewrite_dictation(kKey, "  short and dry \n", "\n  hello there  ", true, api).value(), "Done.");

  auto requests = https_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_TRUE(request.path.ends_with(".json/v1/messages")) << request.path;
  EXPECT_EQ(request.agent, "quorvane/0.1.9");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : request.headers) {
    if (header.first == "content-type" || header.first == "x-api-key" || header.first == "anthropic-version" ||
        header.first == "Content-Type") {
      ours.push_back(header);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"content-type", "application/json"}, {"x-api-key", kKey}, {"anthropic-version", "2026-10-21"}}));

  json body = json::parse(request.body);
  EXPECT_EQ(request.body, body.dump()) << "compact, members in byte order";
  std::string system = std::string(rewrite::kBasePrompt) + "\n\nThe author's style:\n<style>\nshort and dry\n</style>";
  json expected = rewrite::build_messages_body(system, "<dictation>\nhello there\n</dictation>");
  expected["system"].push_back({{"text", rewrite::kTerminalParagraph}, {"type", "text"}});
  EXPECT_EQ(body, expected);
  EXPECT_FALSE(body["system"][1].contains("cache_control"));
}

TEST_F(Rewrite, BlankStyleAndOtherTargetsSendTheBasePromptInOneBlock) {
  ASSERT_TRUE(rewrite::rewrite_dictation(kKey, " \n\t", "", false, api(200, text_reply("x"))).ok());
  ASSERT_TRUE(rewrite::describe_style(kKey, "\n hi all, cheers \n", api(200, text_reply("x"))).ok());
  auto requests = https_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body), rewrite::build_messages_body(rewrite::kBasePrompt, "<dictation>\n\n</dictation>"));
  EXPECT_EQ(json::parse(requests[1].body),
            rewrite::build_messages_body(rewrite::kStylePrompt, "<messages>\nhi all, cheers\n</messages>"));
}

TEST_F(Rewrite, MapsEveryReply) {
  const std::string over_cap = reply_of_size(10485761);
  struct Case {
    const char* what;
    int status;
    std::string reply;
    std::string rewritten;  // or the error
    std::string described;
    std::string warned;     // the warn line after the info line; empty: none
  };
  const Case cases[] = {
      {"mixed blocks", 200,
       R"({"content":[{"type":"text","text":"  Hi Anna,"},{"type":"thinking","text":"hm"},{"type":"text","text":" late. \n"}]})",
       "Hi Anna, late.", "Hi Anna, late.", ""},
      {"nothing left", 200, text_reply("  [nothing]\n"), "", "[nothing]", ""},
      {"refusal", 200, R"({"stop_reason":"refusal","content":[{"type":"text","text":"No."}]})",
       "Claude declined to rewrite this", "Claude declined to rewrite this", ""},
      {"blank text", 200, text_reply(" \n "), "Claude sent back no text", "Claude sent back no text", ""},
      {"not JSON", 200, "<html>oops</html>", "Claude sent back no text", "Claude sent back no text", ""},
      {"not UTF-8", 200, "{\"content\":[{\"type\":\"text\",\"text\":\"caf\xe9\"}]}", "Claude sent back no text",
       "Claude sent back no text", ""},
      {"one byte over 10 MiB", 200, over_cap, "Claude sent back no text", "Claude sent back no text", ""},
      {"401", 401, R"({"error":{"message":"invalid x-api-key"}})", "Claude refused the API key",
       "Claude refused the API key", ""},
      {"403", 403, text_reply("Text anyway"), "Claude refused the API key", "Claude refused the API key", ""},
      {"429", 429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
       "Claude answered with error 429", "Claude answered with error 429", "write like me: slow down"},
      {"529", 529, R"({"error":{"message":"Overloaded"}})", "Claude answered with error 529",
       "Claude answered with error 529", "write like me: Overloaded"},
      {"500 empty", 500, "", "Claude answered with error 500", "Claude answered with error 500",
       "write like me: no error message"},
      {"400 message not text", 400, R"({"error":{"message":7}})", "Claude answered with error 400",
       "Claude answered with error 400", "write like me: no error message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    for (bool rewriting : {true, false}) {
      auto api = this->api(c.status, c.reply);
      auto result = rewriting ? rewrite::rewrite_dictation(kKey, "", "words", false, api)
                              : rewrite::describe_style(kKey, "messages", api);
      std::string expected = rewriting ? c.rewritten : c.described;
      EXPECT_EQ(result.ok() ? result.value() : result.error(), expected) << (rewriting ? "rewrite" : "style");
    }
    ASSERT_EQ(logs.records().size(), c.warned.empty() ? 2u : 4u);
    EXPECT_EQ(logs.records()[0].level, core::log::Level::Info);
    EXPECT_EQ(logs.records()[0].target, "quorvane_lib::rewrite");
    EXPECT_TRUE(logs.records()[0].message.starts_with("write like me: HTTP " + std::to_string(c.status) + " in "))
        << logs.records()[0].message;
    EXPECT_TRUE(logs.records()[0].message.ends_with(" ms"));
    if (!c.warned.empty()) {
      EXPECT_EQ(logs.records()[1].level, core::log::Level::Warn);
      EXPECT_EQ(logs.records()[1].message, c.warned);
    }
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(kKey), std::string::npos);
  }

  auto at_cap = rewrite::rewrite_dictation(kKey, "", "words", false, api(200, reply_of_size(10485760)));
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap.value().size(), 10485760 - kHead.size() - kTail.size());
}

TEST_F(Rewrite, NoServerMeansClaudeCannotBeReached) {
  LogCapture logs;
  auto result = rewrite::describe_style(kKey, "m", rewrite::Api{"https://127.0.0.1:1", &https_.client()});
  EXPECT_EQ(result.error(), "Claude can't be reached");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, core::log::Level::Warn);
  EXPECT_TRUE(logs.records()[0].message.starts_with("write like me: ")) << logs.records()[0].message;
}

TEST_F(Rewrite, AKeyWithControlCharactersIsNeverSent) {
  auto result = rewrite::rewrite_dictation("sk-a\r\nx-injected: 1", "", "words", false, api(200, text_reply("x")));
  EXPECT_EQ(result.error(), "The key contains characters that are not allowed.");
  EXPECT_TRUE(https_.server().requests().empty());
}

TEST_F(Rewrite, ASilentServerIsGivenUpAfterTwentySeconds) {
  LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  auto result = rewrite::rewrite_dictation(kKey, "", "words", false,
                                           rewrite::Api{https_.server().base() + "/silent/x", &https_.client()});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.error(), "Claude can't be reached");
  // curl counts its limit in whole milliseconds and can end a transfer a
  // fraction of one before it.
  EXPECT_GE(waited, std::chrono::milliseconds(19'990));
  EXPECT_LT(waited, std::chrono::seconds(25));
}

}  // namespace
