/*
 * Validates UTF-8 and decodes it, with one internal length check behind all the public functions.
 * That check either accepts a whole sequence or tells how many bytes to skip, so decode needs no
 * range tests of its own. lossy uses first_invalid to find where repair must begin and then
 * decodes and re-encodes from there.
 */
#include "core/utf8.h"

#include "core/unicode.h"

namespace utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence at `pos` (1 to 4), or 0 with `bad` set to the
// length of its maximal invalid subpart.
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a narrower range. E0 needs A0 or more and F0 needs 90 or more, or the
  // form is overlong; ED stops at 9F before the surrogates, and F4 at 8F, the end of Unicode.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) {
      bad = k;
      return 0;
    }
    unsigned char b = byte(pos + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The bytes before the failing one form the subpart: in E2 80 'a' the check fails at k = 2,
      // so two bytes become one U+FFFD and 'a' is read next.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  std::size_t bad = 0;
  return sequence_length(text, pos, bad);
}

std::size_t first_invalid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = sequence_length(text, pos, bad);
    if (n == 0) return pos;
    pos += n;
  }
  return npos;
}

char32_t decode(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  std::size_t n = sequence_length(text, pos, bad);
  if (n == 0) {
    // bad is at least 1 here, so a loop over decode always moves on.
    pos += bad;
    return kReplacement;
  }
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  char32_t c;
  switch (n) {
    case 1: c = byte(0); break;
    case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
  pos += n;
  return c;
}

std::string lossy(std::string_view text) {
  std::size_t bad = first_invalid(text);
  if (bad == npos) return std::string(text);
  // The valid start is copied as it is; only the rest is decoded.
  std::string out(text.substr(0, bad));
  std::size_t pos = bad;
  while (pos < text.size()) core::unicode::append_utf8(out, decode(text, pos));
  return out;
}

}  // namespace utf8
