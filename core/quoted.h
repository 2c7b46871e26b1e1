#pragma once
// Texts shown inside messages, quoted the way a string literal is written.
#include <string>
#include <string_view>

namespace text {

// "\"...\"" with quotation marks, backslashes and control characters escaped
// (\n, \r, \t, \0, else \u{hex}); invalid UTF-8 is shown as U+FFFD.
std::string quoted_literal(std::string_view value);

}  // namespace text
