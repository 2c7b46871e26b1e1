#pragma once
// Unicode character rules for the text that reaches the user: white space,
// letters, digits and full case mappings as ICU defines them. Text is UTF-8;
// an ill-formed byte sequence decodes as kInvalid, which is none of these
// classes and is copied through unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::unicode {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at s[pos], moving pos past it (past one byte when the
// sequence is ill-formed). pos must be below s.size().
char32_t next(std::string_view s, std::size_t& pos);
// The code point ending at s[pos - 1], moving pos to its first byte (back by
// one byte when ill-formed). pos must be above 0.
char32_t prev(std::string_view s, std::size_t& pos);

bool is_white_space(char32_t c);
// Unicode Alphabetic property (ASCII letters included).
bool is_alphabetic(char32_t c);
// ASCII letters and digits, Alphabetic, or a number (general category N*).
bool is_alphanumeric(char32_t c);
// Unicode Uppercase property.
bool is_upper(char32_t c);

// Full case mappings of one character (ß upper-cases to SS, İ lower-cases
// to i and a combining dot), appended to out.
void append_upper(std::string& out, char32_t c);
void append_lower(std::string& out, char32_t c);
void append_utf8(std::string& out, char32_t c);
// The text with every character lower-cased by its full mapping; invalid
// UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view s);

std::string_view trim(std::string_view s);
// Pieces between runs of white space; none when s is blank.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace core::unicode
