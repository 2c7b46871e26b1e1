/*
 * Answers character-class questions and maps case for single code points, with ASCII settled by
 * plain comparisons and the rest passed to ICU. The string functions are built on these: trim and
 * split_white_space walk the text with next and prev and return views into it, while to_lower
 * builds a new string. Those views are valid only as long as the caller's text is.
 */
#include "core/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/utf8.h"

namespace core::unicode {

namespace {

// Maps one character with an ICU string case function; "" is the root
// locale, so the user's language settings never change the result.
template <class Fn>
void append_mapped(std::string& out, char32_t c, Fn map) {
  // kInvalid has no UTF-16 form, so it adds nothing to out.
  if (c == kInvalid || c > 0x10FFFF) return;
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = map(dst, 16, src, src_len, "", &status);
  // A mapping that fails or outgrows the buffer leaves the character as it was, so text is not
  // lost.
  if (U_FAILURE(status) || n > 16) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 m;
    U16_NEXT(dst, i, n, m);
    append_utf8(out, static_cast<char32_t>(m));
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c == kInvalid) return false;
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  if (c == kInvalid) return false;
  // Setting bit 0x20 folds capitals onto small letters: 'A' 0x41 becomes 0x61. The neighbours stay
  // outside the range, as '@' becomes 0x60 and '[' becomes 0x7B.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  if (c == kInvalid) return false;
  if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9');
  // The number mask adds what Alphabetic lacks, such as superscript two or Arabic-Indic digits.
  return u_isUAlphabetic(static_cast<UChar32>(c)) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_upper(char32_t c) {
  if (c == kInvalid) return false;
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
    return;
  }
  append_mapped(out, c, u_strToUpper);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    return;
  }
  // In the root locale, and without the context of a string, U+0130 is the
  // one character whose full lower case is not its simple one; the string
  // function costs microseconds a character, which long texts add up.
  if (c == 0x130) return append_mapped(out, c, u_strToLower);
  // The quick path bypasses append_mapped, so it needs the same guard.
  if (c == kInvalid || c > 0x10FFFF) return;
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Decoding with next would give kInvalid, which append_lower drops; this decoder gives U+FFFD,
  // which is kept in the output.
  for (std::size_t pos = 0; pos < s.size();) append_lower(out, ::utf8::decode(s, pos));
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t at = begin;
    if (!is_white_space(next(s, at))) break;
    begin = at;
  }
  std::size_t end = s.size();
  // Stopping at begin keeps the two scans from crossing: for blank text begin is already s.size(),
  // and the result is empty.
  while (end > begin) {
    std::size_t at = end;
    if (!is_white_space(prev(s, at))) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means that no piece is open, so a run of spaces closes a piece once and adds no empty
  // ones.
  std::size_t piece = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t at = pos;
    bool space = is_white_space(next(s, at));
    if (space && piece != std::string_view::npos) {
      pieces.push_back(s.substr(piece, pos - piece));
      piece = std::string_view::npos;
    } else if (!space && piece == std::string_view::npos) {
      piece = pos;
    }
    pos = at;
  }
  // Text that ends without white space still has its last piece open.
  if (piece != std::string_view::npos) pieces.push_back(s.substr(piece));
  return pieces;
}

}  // namespace core::unicode
