#pragma once
// One request to the Claude Messages API and the mapping of its reply to a
// text or a sentence for the user.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/result.h"

namespace rewrite {

// Where requests go: "{base}/v1/messages".
using Api = core::http::Endpoint;

// The build's endpoint and the process's one client, made on first use.
const Api& default_api();

// The request body with one system block, marked for prompt caching. Its
// members serialise in byte order of their names.
nlohmann::json build_messages_body(std::string_view system_prompt, std::string_view user_text);

// The text of the "text" blocks of a reply's "content", joined directly.
std::string join_text_blocks(const nlohmann::json& content);

// Sends the body with the key; answers the trimmed reply text or the error
// sentence to show.
core::Result<std::string, std::string> post_messages(const std::string& key, const nlohmann::json& body,
                                                     const Api& api = default_api());

}  // namespace rewrite
