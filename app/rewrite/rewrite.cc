#include "app/rewrite/rewrite.h"

#include <fmt/format.h>

#include "app/rewrite/prompts.h"
#include "core/unicode.h"

namespace rewrite {

core::Result<std::string, std::string> rewrite_dictation(const std::string& key, const std::string& style,
                                                         const std::string& text, bool terminal, const Api& api) {
  std::string_view trimmed_style = core::unicode::trim(style);
  std::string system(kBasePrompt);
  if (!trimmed_style.empty()) system = fmt::format("{}\n\nThe author's style:\n<style>\n{}\n</style>", system, trimmed_style);
  nlohmann::json body =
      build_messages_body(system, fmt::format("<dictation>\n{}\n</dictation>", core::unicode::trim(text)));
  if (terminal) body["system"].push_back({{"text", kTerminalParagraph}, {"type", "text"}});
  auto reply = post_messages(key, body, api);
  if (!reply.ok()) return reply;
  if (reply.value() == "[nothing]") return std::string();
  return reply;
}

core::Result<std::string, std::string> describe_style(const std::string& key, const std::string& messages,
                                                      const Api& api) {
  return post_messages(
      key, build_messages_body(kStylePrompt, fmt::format("<messages>\n{}\n</messages>", core::unicode::trim(messages))),
      api);
}

}  // namespace rewrite
