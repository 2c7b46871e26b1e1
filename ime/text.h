#pragma once
// Small text helpers for what other programs print.
#include <glib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace ime {

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
inline std::string make_valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

// Without leading and trailing ASCII white space.
inline std::string trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// The environment variable's value; nothing when unset or not UTF-8.
inline std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

}  // namespace ime
