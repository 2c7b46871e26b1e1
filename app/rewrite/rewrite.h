#pragma once
// "Write like me": a finished dictation rewritten in its author's style, and
// a style description proposed from messages the author wrote.
#include <string>

#include "app/rewrite/key-file.h"
#include "app/rewrite/messages.h"
#include "core/result.h"

namespace rewrite {

// The rewritten text; empty when nothing is left to type.
core::Result<std::string, std::string> rewrite_dictation(const std::string& key, const std::string& style,
                                                         const std::string& text, bool terminal,
                                                         const Api& api = default_api());

core::Result<std::string, std::string> describe_style(const std::string& key, const std::string& messages,
                                                      const Api& api = default_api());

}  // namespace rewrite
