/*
 * Changes case by the ranges A-Z and a-z alone, without the locale, so the bytes of multi-byte
 * UTF-8 characters pass unchanged and lengths stay the same.
 */
#pragma once
// ASCII-only case changes, for the comparisons that must leave other letters
// alone.
#include <algorithm>
#include <string>
#include <string_view>

namespace ascii {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

inline std::string to_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// The sizes must be compared first, because std::equal reads as many bytes from `b` as `a` has.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace ascii
