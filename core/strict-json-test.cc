/*
 * Pins down how strict_json reads and writes, using its public functions alone. The first five
 * tests hand a text to parse and compare the resulting tree, the byte offsets, or the exact
 * wording and column of the error. The last one starts from plain text, checks the escaped form
 * that quote produces, and then parses that form to get the same text back.
 */
#include "core/strict-json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using strict_json::Kind;
using strict_json::parse;

// The text starts and ends with a space, so the root's offsets leave out one byte on each side.
// Array offsets include both brackets and key offsets both quotation marks, which lets a caller
// cut the source text out unchanged.
TEST(StrictJson, KeepsMembersInOrderWithDuplicatesAndOffsets) {
  std::string text = R"( {"b": 1, "a": [true, null], "b": "x"} )";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().describe();
  ASSERT_EQ(v->kind, Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[2].key, "b");
  EXPECT_EQ(v->find("b")->text, "1");  // the first one
  const auto& a = v->members[1].value;
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_TRUE(a.items[0].boolean);
  EXPECT_TRUE(a.items[1].is_null());
  EXPECT_EQ(text.substr(a.begin, a.end - a.begin), "[true, null]");
  EXPECT_EQ(text.substr(v->members[2].key_begin, v->members[2].key_end - v->members[2].key_begin), "\"b\"");
  EXPECT_EQ(v->begin, 1u);
  EXPECT_EQ(v->end, text.size() - 1);
}

TEST(StrictJson, NumbersKeepTheirLiteral) {
  struct Case {
    const char* literal;
    bool integer;
    std::optional<std::uint64_t> u64;
    const char* described;
  };
  // The last two rows sit on either side of the 64-bit limit: 2^64-1 still fits, while 2^64 is an
  // integer literal without a 64-bit value and is described through its double. 2e1 shows that
  // describe prints the value, 20.0, where text keeps the literal.
  const Case cases[] = {
      {"20", true, 20, "integer `20`"},
      {"0", true, 0, "integer `0`"},
      {"-1", true, std::nullopt, "integer `-1`"},
      {"2.5", false, std::nullopt, "floating point `2.5`"},
      {"20.0", false, std::nullopt, "floating point `20.0`"},
      {"2e1", false, std::nullopt, "floating point `20.0`"},
      {"18446744073709551615", true, 18446744073709551615ull, "integer `18446744073709551615`"},
      {"18446744073709551616", true, std::nullopt, "floating point `1.8446744073709552e+19`"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.literal);
    ASSERT_TRUE(v.ok()) << c.literal;
    EXPECT_EQ(v->text, c.literal);
    EXPECT_EQ(v->is_integer(), c.integer) << c.literal;
    EXPECT_EQ(v->as_u64(), c.u64) << c.literal;
    EXPECT_EQ(strict_json::describe(*v), c.described);
  }
}

TEST(StrictJson, DecodesEscapesAndUtf8) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 é")");
  ASSERT_TRUE(v.ok()) << v.error().describe();
  EXPECT_EQ(v->text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(StrictJson, RefusesWithMessageAndPosition) {
  struct Case {
    std::string text;
    std::string described;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"op\":\"ping\"} x", "trailing characters at line 1 column 15"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"{\"a\":\n", "EOF while parsing a value at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"{\"a\":\"x\xff\"}", "invalid UTF-8 at line 1 column 8"},
      {"{\"a\":\"\xc3\"}", "invalid UTF-8 at line 1 column 7"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().describe(), c.described) << c.text;
  }
}

TEST(StrictJson, NestingLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().describe(), "recursion limit exceeded at line 1 column 128");
  // These objects are left open, so the limit has to be met at the 128th brace, before the end of
  // the text is noticed.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse(nested(3), {.max_depth = 3, .watch_root = {}}).ok());
  EXPECT_FALSE(parse(nested(4), {.max_depth = 3, .watch_root = {}}).ok());
}

TEST(StrictJson, WritesMinimalEscapes) {
  // Delete, é and the slash need no escape and stay as they are.
  EXPECT_EQ(strict_json::quote("a\"b\\c\b\f\n\r\t\x01\x1f\x7f é/"),
            "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é/\"");
  // Invalid UTF-8 never reaches a file.
  EXPECT_EQ(strict_json::quote("x\xffy"), "\"x\xEF\xBF\xBDy\"");
  for (std::string s : {std::string("plain"), std::string("line\nbreak \"q\" \\ \x02 \xF0\x9F\x98\x80")}) {
    auto back = parse(strict_json::quote(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->text, s);
  }
}

}  // namespace
