#pragma once
// The two settings whose values are words. The control requests carry them
// too, so they stand apart from the settings file, in the small library that
// the MCP process links.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/strict-json.h"

namespace settings {

enum class ShortcutMode { Toggle, Hold };
enum class OverlayPosition { TopCenter, BottomCenter, TopRight, BottomRight };

std::string_view to_string(ShortcutMode mode);
std::string_view to_string(OverlayPosition position);
std::optional<ShortcutMode> shortcut_mode_from_word(std::string_view word);
std::optional<OverlayPosition> overlay_position_from_word(std::string_view word);

// "unknown variant `Hold`, expected `toggle` or `hold`"
std::string unknown_mode_text(std::string_view word);
std::string unknown_position_text(std::string_view word);

// Readers for values that arrive in requests: the exact word as a string, or a
// one-member object {"word": null}; refusals name the bad word or type.
core::Result<ShortcutMode, std::string> deserialize_shortcut_mode(const strict_json::Value& value);
core::Result<OverlayPosition, std::string> deserialize_overlay_position(const strict_json::Value& value);
// The word as a JSON string.
nlohmann::json overlay_position_value(OverlayPosition position);

}  // namespace settings
