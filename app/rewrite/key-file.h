#pragma once
// The user's Claude API key, kept alone in claude-api-key in the configuration
// directory. The key is never logged nor put in an error text.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace rewrite {

// The answer when a key holds a character that could end a header line.
inline constexpr std::string_view kKeyNotAllowed = "The key contains characters that are not allowed.";

// False when the key holds a control character (CR and LF among them).
bool key_allowed(std::string_view key);

// The trimmed content of the key file; nothing when it is missing, unreadable
// or blank.
std::optional<std::string> read_api_key();

// Trims the key and stores it (mode 0600, replaced whole by a rename), or
// removes the file when nothing is left.
core::Result<void, std::string> store_api_key(const std::string& key);

}  // namespace rewrite
