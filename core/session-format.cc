/*
 * Builds the text by appending to a local string, so an empty list gives "" from join_words and
 * "[]" from quoted_list.
 */
#include "core/session-format.h"

#include "core/unicode.h"

namespace core::session {

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // Tests the output, not the position, so leading empty words add no space: {"", "a"} gives
    // "a".
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += words[i];
    out += '"';
  }
  out += ']';
  return out;
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

}  // namespace core::session
