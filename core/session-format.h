#pragma once
// Text helpers of the session's log lines and events.
#include <string>
#include <string_view>
#include <vector>

namespace core::session {

// The words joined by single spaces.
std::string join_words(const std::vector<std::string>& words);
// ["a", "b"]: each text in double quotes, separated by a comma and a space.
std::string quoted_list(const std::vector<std::string>& words);
// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

}  // namespace core::session
