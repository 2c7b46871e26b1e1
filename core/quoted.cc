/*
 * Builds the quoted text in one pass, decoding a code point at a time and appending either its
 * escape or its UTF-8 form.
 */
#include "core/quoted.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/unicode.h"

namespace text {

std::string quoted_literal(std::string_view value) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < value.size()) {
    char32_t c = utf8::decode(value, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          core::unicode::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace text
