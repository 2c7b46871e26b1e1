/*
 * Reads one JSON text into a tree of Value and writes strings back in escaped form. parse hands
 * the text to a Parser, whose functions call each other down the nesting and share one read
 * position; a fault is stored in the parser and a false return carries it up to run. Numbers stay
 * as literals in the tree and the Value accessors convert them when asked, so an integer too large
 * for 64 bits gives an empty result there, not a parse error. describe and invalid_type word a
 * value for messages, and append_string is the counterpart of string parsing.
 */
#include "core/strict-json.h"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

#include "core/quoted.h"
#include "core/utf8.h"
#include "core/unicode.h"

namespace strict_json {
namespace {

// Serves one parse: the position moves forward and is not reset. A function that returns false
// must have gone through fail first, because run dereferences error_ without a test.
class Parser {
 public:
  Parser(std::string_view text, Options options) : text_(text), options_(options) {}

  core::Result<Value, ParseError> run() {
    Value value;
    root_ = &value;
    if (!parse_value(value, 0)) return core::err(std::move(*error_));
    if (!watch(nullptr, true)) return core::err(std::move(*error_));
    skip_space();
    if (pos_ < text_.size()) {
      fail_here("trailing characters");
      return core::err(std::move(*error_));
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Only the root object's own members are shown to the watcher.
  bool watch(const Member* member, bool value_read) {
    if (!options_.watch_root || options_.watch_root(*root_, member, value_read)) return true;
    return fail("stopped", pos_);
  }

  // The count is cut to the text's length, so a reported position does not lie past its end.
  bool fail(std::string message, std::size_t consumed) {
    if (consumed > text_.size()) consumed = text_.size();
    error_ = ParseError{std::move(message), consumed, position_after(text_, consumed)};
    return false;
  }
  // The offending byte counts as read; at the end, everything was read.
  bool fail_here(std::string message) { return fail(std::move(message), pos_ + 1); }
  bool fail_eof(std::string message) { return fail(std::move(message), text_.size()); }

  // depth counts the containers around this value; a container is passed depth + 1, its own level.
  // begin is taken after the space is skipped, so it is the value's own first byte.
  bool parse_value(Value& out, std::size_t depth) {
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a value");
    out.begin = pos_;
    char c = peek();
    bool ok;
    switch (c) {
      // A literal ends with its last letter whatever follows: `nullx` reads as null here, and the
      // x is refused by whoever looks next, at the root as trailing characters.
      case 'n': ok = parse_literal("null"); out.kind = Kind::Null; break;
      case 't': ok = parse_literal("true"); out.kind = Kind::Bool; out.boolean = true; break;
      case 'f': ok = parse_literal("false"); out.kind = Kind::Bool; out.boolean = false; break;
      case '"': out.kind = Kind::String; ok = parse_string(out.text); break;
      case '[': out.kind = Kind::Array; ok = parse_array(out, depth + 1); break;
      case '{': out.kind = Kind::Object; ok = parse_object(out, depth + 1); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out.kind = Kind::Number;
          ok = parse_number(out.text);
        } else {
          ok = fail_here("expected value");
        }
    }
    out.end = pos_;
    return ok;
  }

  bool parse_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (peek() != expected) return fail_here("expected ident");
      ++pos_;
    }
    return true;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  bool parse_number(std::string& literal) {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");
    // A leading zero must stand alone before the fraction or exponent, so 01 fails on its second
    // byte while 0.5 and 0e1 go on.
    if (peek() == '0') {
      ++pos_;
      if (digit()) return fail_here("invalid number");
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!digit()) return fail_here("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_eof("EOF while parsing a value");
      if (!digit()) return fail_here("invalid number");
      while (digit()) ++pos_;
    }
    literal.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("EOF while parsing a string");
      char c = peek();
      unsigned v;
      if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
      else return fail_here("invalid escape");
      // `00e9` goes 0, 0, 14, then 14 * 16 + 9 = 233, which is U+00E9.
      out = out * 16 + v;
      ++pos_;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Plain ASCII is gathered into a run and appended at once; the inner loop stops at whatever
      // needs a decision: quote, backslash, control byte or a byte outside ASCII.
      std::size_t run = pos_;
      while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8::sequence_length(text_, pos_);
        if (n == 0) return fail_here("invalid UTF-8");
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;  // backslash
      if (at_end()) return fail_eof("EOF while parsing a string");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned unit;
          if (!hex4(unit)) return false;
          char32_t code = unit;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate in hex escape", pos_);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
              return fail("unexpected end of hex escape", pos_ + (at_end() ? 0 : 1));
            }
            pos_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", pos_);
            // For d83d de00: 0x3d << 10 is 0xf400, plus 0x200 and 0x10000 gives U+1F600.
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          core::unicode::append_utf8(out, code);
          break;
        }
        default: return fail("invalid escape", pos_);
      }
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    // Checked before any item is read, which bounds the recursion between parse_value and the
    // containers by max_depth.
    if (depth > options_.max_depth) return fail_here("recursion limit exceeded");
    ++pos_;
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Value item;
      if (!parse_value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `]`");
      ++pos_;
      skip_space();
      // Caught here because parse_value would report the bracket as `expected value`. If the text
      // ends after the comma, the next parse_value reports that.
      if (!at_end() && peek() == ']') return fail_here("trailing comma");
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (depth > options_.max_depth) return fail_here("recursion limit exceeded");
    ++pos_;
    skip_space();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      Member member;
      member.key_begin = pos_;
      if (!parse_string(member.key)) return false;
      member.key_end = pos_;
      bool at_root = depth == 1 && &out == root_;
      if (at_root && !watch(&member, false)) return false;
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      ++pos_;
      if (!parse_value(member.value, depth)) return false;
      // Shown before it joins out.members: during this call the root holds the earlier members, so
      // a watcher can use find on it to detect a repeated key. The move below takes the contents
      // out of member, so it has to come after.
      if (at_root && !watch(&member, true)) return false;
      out.members.push_back(std::move(member));
      skip_space();
      if (at_end()) return fail_eof("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail_here("expected `,` or `}`");
      ++pos_;
      skip_space();
      if (!at_end() && peek() == '}') return fail_here("trailing comma");
    }
  }

  std::string_view text_;
  Options options_;
  std::size_t pos_ = 0;
  std::optional<ParseError> error_;
  const Value* root_ = nullptr;
};

}  // namespace

bool Value::is_integer() const {
  // Enough for a literal the parser accepted, since a fraction needs a point and an exponent an e
  // or E.
  return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos;
}

// -0 counts as negative, so as_u64 refuses it while as_i64 gives 0.
bool Value::is_negative() const { return kind == Kind::Number && !text.empty() && text[0] == '-'; }

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer() || is_negative()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double Value::as_double() const {
  if (kind != Kind::Number) return 0;
  // A literal beyond the range of a double, such as 1e999, comes back as infinity.
  return std::strtod(text.c_str(), nullptr);
}

const Value* Value::find(std::string_view key) const {
  for (const Member& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

Position position_after(std::string_view text, std::size_t consumed) {
  Position position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = consumed - line_start;
  return position;
}

std::string position_suffix(std::string_view text, std::size_t consumed) {
  Position p = position_after(text, consumed);
  return fmt::format(" at line {} column {}", p.line, p.column);
}

std::string ParseError::describe() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

core::Result<Value, ParseError> parse(std::string_view text, Options options) {
  return Parser(text, options).run();
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Kind::String: return "string " + text::quoted_literal(value.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Number: break;
  }
  // as_i64 is needed for negative integers; an integer that fits neither type is shown as a
  // double.
  if (value.as_u64() || value.as_i64()) return fmt::format("integer `{}`", value.text);
  std::string shown = fmt::format("{}", value.as_double());
  // A whole double prints as `20` and gets .0 to look like a float; the n in the set keeps inf
  // from becoming inf.0.
  if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
  return fmt::format("floating point `{}`", shown);
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

void append_string(std::string& out, std::string_view input) {
  // Declared out here because s may view it until the end of the function; valid input is used
  // without a copy.
  std::string repaired;
  std::string_view s = input;
  if (!utf8::valid(s)) {
    repaired = utf8::lossy(s);
    s = repaired;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up belong to multi-byte characters and stay in the run. For a"b, the a is
    // appended at the quote, run moves to 2, and the b follows after the loop.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out.append(s.substr(run));
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace strict_json
