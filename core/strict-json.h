#pragma once
// A strict JSON reader for the files and requests whose rules go beyond what
// a general JSON library reports: it keeps every member in document order
// (duplicates included, so callers can refuse them), keeps number literals as
// written (so callers can tell 20 from 20.0 or 2e1), records byte offsets, and
// reports the first fault with its line and column. Also the minimal string
// escaping shared by our byte-exact writers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace strict_json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded text. Number: the literal exactly as written.
  std::string text;
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept
  // Byte offsets into the parsed text: the first byte and one past the last.
  std::size_t begin = 0;
  std::size_t end = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }

  // Numbers: an integer literal has neither fraction nor exponent.
  bool is_integer() const;
  bool is_negative() const;
  // An integer literal from 0 to 2^64-1.
  std::optional<std::uint64_t> as_u64() const;
  // An integer literal that fits 64 signed bits.
  std::optional<std::int64_t> as_i64() const;
  double as_double() const;

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  Value value;
};

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes consumed on that line
};
// The position after `consumed` bytes of `text`.
Position position_after(std::string_view text, std::size_t consumed);
// " at line {} column {}"
std::string position_suffix(std::string_view text, std::size_t consumed);

struct ParseError {
  std::string message;   // "expected `:`", "trailing characters", ...
  std::size_t consumed;  // bytes read when the fault was found
  Position position;

  // "{message} at line {} column {}"
  std::string describe() const;
};

struct Options {
  // Objects and arrays nested deeper than this are refused.
  std::size_t max_depth = 127;
  // Sees the root value while it is read, so that a caller's own fault there
  // is found before anything later in the text: each member of a root object
  // once its key is read (value_read false, value empty) and once its value
  // is read, then the complete root (member null) before trailing text is
  // looked at. Returning false stops reading with the error "stopped".
  std::function<bool(const Value& root, const Member* member, bool value_read)> watch_root;
};

// Exactly one value, optionally surrounded by space, tab, line feed and
// carriage return. Text that is not UTF-8 is refused with its position.
core::Result<Value, ParseError> parse(std::string_view text, Options options = {});

// What a value is, for type refusals: string "abc", integer `5`,
// floating point `2.5`, boolean `true`, null, sequence, map.
std::string describe(const Value& value);
// "invalid type: {describe(value)}, expected {expected}"
std::string invalid_type(const Value& value, std::string_view expected);

// Appends the text as a JSON string: quotation mark and backslash escaped,
// \b \f \n \r \t, other controls as \u00xx (lower-case hex), everything else as
// its UTF-8 bytes; invalid UTF-8 is written as U+FFFD.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

}  // namespace strict_json
