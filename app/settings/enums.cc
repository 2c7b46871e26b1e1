/*
 * Converts two settings between enum values and their words, and reads them from parsed JSON. One
 * word table per enum serves every direction, including the error texts, through templates that
 * take the table as an argument. Matching is exact and case-sensitive.
 */
#include "app/settings/enums.h"

#include <array>
#include <fmt/format.h>
#include <span>

namespace settings {
namespace {

using strict_json::Value;

// The position in each table is the enum's numeric value, so the order here must follow the
// declarations: "hold" at index 1 is ShortcutMode::Hold. Reordering one side alone would silently
// swap meanings.
constexpr std::array<std::string_view, 2> kModeWords{"toggle", "hold"};
constexpr std::array<std::string_view, 4> kPositionWords{"top-center", "bottom-center", "top-right",
                                                         "bottom-right"};

// Two words are joined with "or"; any other count becomes a list, such as "one of `top-center`,
// `bottom-center`, `top-right`, `bottom-right`".
std::string expected_words(std::span<const std::string_view> words) {
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  return out;
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return fmt::format("unknown variant `{}`, expected {}", word, expected_words(words));
}

template <class E, std::size_t N>
std::optional<E> from_word(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Takes "hold" or {"hold": null}. Both forms go through pick, so an unknown word gives the same
// message either way.
template <class E, std::size_t N>
core::Result<E, std::string> deserialize_word(const Value& value, const std::array<std::string_view, N>& words) {
  auto pick = [&](std::string_view word) -> core::Result<E, std::string> {
    if (auto chosen = from_word<E>(word, words)) return *chosen;
    return core::err(unknown_variant(word, words));
  };
  if (value.is_string()) return pick(value.text);
  if (value.is_object()) {
    if (value.members.size() != 1) return core::err(std::string("invalid value: map, expected map with a single key"));
    const strict_json::Member& only = value.members.front();
    auto chosen = pick(only.key);
    // The key is judged before its value, so {"Hold": 1} is refused for the unknown word and
    // {"hold": 1} for the type of its value.
    if (!chosen) return chosen;
    if (!only.value.is_null()) return core::err(strict_json::invalid_type(only.value, "unit variant"));
    return chosen;
  }
  return core::err(strict_json::invalid_type(value, "string or map"));
}

}  // namespace

// Indexes the table unchecked, so the value must be one of the declared enumerators.
std::string_view to_string(ShortcutMode mode) { return kModeWords[static_cast<std::size_t>(mode)]; }
std::string_view to_string(OverlayPosition position) {
  return kPositionWords[static_cast<std::size_t>(position)];
}

std::optional<ShortcutMode> shortcut_mode_from_word(std::string_view word) {
  return from_word<ShortcutMode>(word, kModeWords);
}

std::optional<OverlayPosition> overlay_position_from_word(std::string_view word) {
  return from_word<OverlayPosition>(word, kPositionWords);
}

std::string unknown_mode_text(std::string_view word) { return unknown_variant(word, kModeWords); }
std::string unknown_position_text(std::string_view word) { return unknown_variant(word, kPositionWords); }

core::Result<ShortcutMode, std::string> deserialize_shortcut_mode(const Value& value) {
  return deserialize_word<ShortcutMode>(value, kModeWords);
}

core::Result<OverlayPosition, std::string> deserialize_overlay_position(const Value& value) {
  return deserialize_word<OverlayPosition>(value, kPositionWords);
}

nlohmann::json overlay_position_value(OverlayPosition position) { return std::string(to_string(position)); }

}  // namespace settings
