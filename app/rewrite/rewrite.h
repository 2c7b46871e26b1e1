#pragma once
// "Write like me": the stored API key and the rewriting service. The key is
// stored and read; describing a style and rewriting answer that the service
// is not available.
#include <optional>
#include <string>

#include "core/result.h"

namespace rewrite {

// The trimmed content of claude-api-key in the configuration directory.
std::optional<std::string> read_api_key();
core::Result<void, std::string> store_api_key(const std::string& key);
core::Result<std::string, std::string> describe_style(const std::string& key, const std::string& messages);
core::Result<std::string, std::string> rewrite_dictation(const std::string& key, const std::string& style,
                                                         const std::string& text, bool terminal);

}  // namespace rewrite
