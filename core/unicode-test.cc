/*
 * Checks decoding, white-space handling and case mapping in core::unicode. Tables of hand-picked
 * characters cover the edge cases, and each byte string is read from both ends through the two
 * helpers, which must give the same characters. The last test compares append_lower with ICU
 * itself over the range above ASCII, so it needs ICU headers of its own.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace {

namespace uc = core::unicode;

std::vector<char32_t> forward(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(uc::next(s, pos));
  return out;
}

// Each character goes in at the front, so the result is in text order and can be compared with the
// same expected list as forward.
std::vector<char32_t> backward(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = s.size(); pos > 0;) out.insert(out.begin(), uc::prev(s, pos));
  return out;
}

TEST(UnicodeTest, DecodesBothWaysAndRejectsIllFormedBytes) {
  constexpr char32_t X = uc::kInvalid;
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
  };
  // An ill-formed sequence is expected to give one kInvalid for each of its bytes, not one for the
  // whole sequence.
  const Case cases[] = {
      {"a\u00E9\u2026\U0001F600", {'a', 0xE9, 0x2026, 0x1F600}},
      {"\xC0\xAF", {X, X}},                // overlong slash
      {"\xED\xA0\x80", {X, X, X}},         // surrogate
      {"\xF4\x90\x80\x80", {X, X, X, X}},  // above U+10FFFF
      {"ab\xE2\x80", {'a', 'b', X, X}},    // cut short at the end
      {"\x80z", {X, 'z'}},                 // stray continuation byte
      {"\xE2\x80\xA6\x80", {0x2026, X}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forward(c.bytes), c.chars) << testing::PrintToString(c.bytes);
    EXPECT_EQ(backward(c.bytes), c.chars) << testing::PrintToString(c.bytes);
  }
}

TEST(UnicodeTest, TrimsAndSplitsOnUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(uc::trim("\u3000\u00A0 a b\t\u2028\n"), "a b");
  EXPECT_EQ(uc::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
  EXPECT_EQ(uc::trim(" \u0085 "), "");
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(uc::split_white_space("  one\u2003two\r\n three "), (Pieces{"one", "two", "three"}));
  EXPECT_EQ(uc::split_white_space(" \u00A0 "), Pieces{});
  EXPECT_EQ(uc::split_white_space("\xFF"), Pieces{"\xFF"});
}

// Some characters map to two, such as U+0149 to an apostrophe and N. A capital sigma mapped alone
// gives the ordinary small sigma, as no word end is known.
TEST(UnicodeTest, CaseMappingsAreFullAndLocaleFree) {
  struct Case {
    char32_t c;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {'a', "A", "a"},
      {0xDF, "SS", "\u00DF"},
      {0x130, "\u0130", "i\u0307"},
      {'I', "I", "i"},  // never the Turkish dotless i
      {0x1C6, "\u01C4", "\u01C6"},
      {0x149, "\u02BCN", "\u0149"},
      {0x3A3, "\u03A3", "\u03C3"},
      {uc::kInvalid, "", ""},
  };
  for (const Case& c : cases) {
    std::string upper, lower;
    uc::append_upper(upper, c.c);
    uc::append_lower(lower, c.c);
    EXPECT_EQ(upper, c.upper) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(lower, c.lower) << static_cast<std::uint32_t>(c.c);
  }
}

// Lower case takes a quick path for all but one character: each scalar value
// still comes out as ICU's full mapping of it alone, in the root locale.
TEST(UnicodeTest, LowerCaseOfEveryCharacterIsItsFullMapping) {
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-16 form of their own.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t src_len = 0;
    // Writes one unit, or two from U+10000 up, which is why src holds two.
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 16, src, src_len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string full;
    for (int32_t i = 0; i < n;) {
      UChar32 m;
      U16_NEXT(dst, i, n, m);
      uc::append_utf8(full, static_cast<char32_t>(m));
    }
    std::string lower;
    uc::append_lower(lower, c);
    // Stops at the first mismatch; an EXPECT could report over a million.
    ASSERT_EQ(lower, full) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
