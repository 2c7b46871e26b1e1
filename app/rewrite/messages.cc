/*
 * Sends one rewrite request over HTTP and turns the outcome into text or a single sentence for the
 * user. post_messages sends a body such as build_messages_body makes, reads the reply through
 * read_reply and picks out fields with member. A missing field or an unreadable reply becomes null
 * on that path, so it ends in an error sentence and not in an exception. The server's own error
 * message goes to the log, not to the caller.
 */
#include "app/rewrite/messages.h"

#include <array>
#include <chrono>
#include <fmt/format.h>
#include <vector>

#include "app/rewrite/key-file.h"
#include "build-info.h"
#include "core/http.h"
#include "core/log.h"
#include "core/unicode.h"

namespace rewrite {
namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::rewrite";
constexpr std::chrono::seconds kRequestLimit{20};
constexpr std::size_t kReplyLimit = 10 * 1024 * 1024;

// Null when the body cannot be read whole, is longer than the cap or is not
// JSON (which includes text that is not UTF-8).
nlohmann::json read_reply(core::http::Response& response) {
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = response.read(buffer);
    if (!n.ok()) return nullptr;
    if (n.value() == 0) break;
    // Tested before appending, so text never exceeds the cap: 10485760 bytes are accepted, one
    // more gives null.
    if (text.size() + n.value() > kReplyLimit) return nullptr;
    text.append(buffer.data(), n.value());
  }
  // The false turns parse exceptions off. Bad input then yields a discarded value, which is
  // swapped for null so that callers meet one kind of empty.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// The result points into object and is valid only as long as object is.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Accepts null, so the result of member can be passed straight in.
bool is_string(const nlohmann::json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

const Api& default_api() {
  // Declared before api, which keeps its address. Both live until the process ends, and C++ makes
  // their first initialisation thread-safe.
  static const core::http::Agent client(core::http::default_options());
  static const Api api{std::string(build_info::kClaudeEndpoint), &client};
  return api;
}

nlohmann::json build_messages_body(std::string_view system_prompt, std::string_view user_text) {
  nlohmann::json block = {{"cache_control", {{"type", "ephemeral"}}}, {"text", system_prompt}, {"type", "text"}};
  // json::array fixes the one-element lists as arrays instead of leaving their type to the braces.
  return {
      {"max_tokens", 4096},
      {"messages", nlohmann::json::array({{{"content", user_text}, {"role", "user"}}})},
      {"model", "claude-haiku-5-5"},
      {"output_config", {{"effort", "low"}}},
      {"system", nlohmann::json::array({block})},
      {"thinking", {{"type", "disabled"}}},
  };
}

std::string join_text_blocks(const nlohmann::json& content) {
  std::string text;
  if (!content.is_array()) return text;
  for (const nlohmann::json& block : content) {
    const nlohmann::json* piece = member(block, "text");
    // Blocks of another type, or without a string in "text", are skipped. "Hi " and "there" become
    // "Hi there", with no separator added.
    if (is_string(member(block, "type"), "text") && piece && piece->is_string()) {
      text += piece->get_ref<const std::string&>();
    }
  }
  return text;
}

core::Result<std::string, std::string> post_messages(const std::string& key, const nlohmann::json& body,
                                                     const Api& api) {
  // A hand-edited key file could still hold one; it must not become a header line.
  if (!key_allowed(key)) return core::err(std::string(kKeyNotAllowed));
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> headers = {"content-type: application/json", "x-api-key: " + key,
                                      "anthropic-version: 2026-10-21"};
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = api.client->post(api.base + "/v1/messages", headers, std::move(text), kRequestLimit);
  if (!response.ok()) {
    core::log::warn(kLogTarget, "write like me: {}", response.error().text);
    return core::err(std::string("Claude can't be reached"));
  }
  nlohmann::json reply = read_reply(response.value());
  long status = response.value().status();
  // Taken after the body has been read, so the logged time covers the whole exchange.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  core::log::info(kLogTarget, "write like me: HTTP {} in {} ms", status, elapsed.count());

  if (status == 200) {
    // A refusal comes with status 200, so it is sorted out before the content is taken for a
    // rewrite.
    if (is_string(member(reply, "stop_reason"), "refusal")) {
      return core::err(std::string("Claude declined to rewrite this"));
    }
    const nlohmann::json* content = member(reply, "content");
    std::string joined = content ? join_text_blocks(*content) : std::string();
    std::string trimmed(core::unicode::trim(joined));
    if (trimmed.empty()) return core::err(std::string("Claude sent back no text"));
    return trimmed;
  }
  // Decided on the status alone, so a key problem is named even when the body is unreadable.
  if (status == 401 || status == 403) return core::err(std::string("Claude refused the API key"));
  const nlohmann::json* error = member(reply, "error");
  const nlohmann::json* message = error ? member(*error, "message") : nullptr;
  core::log::warn(kLogTarget, "write like me: {}",
                  message && message->is_string() ? message->get<std::string>() : std::string("no error message"));
  return core::err(fmt::format("Claude answered with error {}", status));
}

}  // namespace rewrite
