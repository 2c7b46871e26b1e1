#pragma once
// The user's settings: one record of seventeen fields, kept in settings.json
// in the configuration directory, written whole and atomically.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/enums.h"
#include "core/result.h"
#include "core/strict-json.h"

namespace settings {

inline constexpr std::string_view kLogTarget = "quorvane_lib::settings";

// The defaults are the initialisers; the fields are in the order every writer
// writes them.
struct Settings {
  std::string shortcut = "Ctrl+Alt+Space";
  ShortcutMode mode = ShortcutMode::Toggle;
  std::string model_id = "parakeet-tdt-0.6b-v2-int8";
  std::string word_fixes = "cloud code => Claude Code";
  std::string input_device;
  bool launch_at_login = false;
  OverlayPosition overlay_position = OverlayPosition::TopCenter;
  bool onboarding_done = false;
  std::optional<std::uint64_t> history_keep = 20;  // none: no limit
  bool only_my_voice = false;
  bool usage_stats = false;
  std::string install_id;
  bool mcp_enabled = false;
  bool pill_close = true;
  bool write_like_me = false;
  std::string write_like_me_keys = "Ctrl+Shift+Space";
  std::string write_like_me_style;

  bool operator==(const Settings&) const = default;
};

// The user configuration directory (or ".config") joined with "quorvane".
std::filesystem::path config_dir();
// config_dir() / "settings.json"
std::filesystem::path settings_path();

Settings default_settings();

// Never fails: a missing file gives the defaults; a damaged one (not JSON,
// breaking the reading rules, or not UTF-8) is moved to a new backup
// (settings.json.bak, .bak.1, ...), logged with the backup's name, and gives
// the defaults.
Settings load_settings();
// Atomic rewrite of settings.json; concurrent saves are serialised.
core::Result<void, std::string> save_settings(const Settings& settings);

// install_id is empty while usage_stats is off, and a fresh UUID v4 when it is
// on and empty.
void normalize_install_id(Settings& settings);
// The accelerator to register for "Write like me", if any.
std::optional<std::string> write_like_me_shortcut(const Settings& settings);

// The file's pretty form (without the final line feed that the file adds).
std::string to_pretty_json(const Settings& settings);
// The seventeen keys in order, no whitespace at all.
std::string to_compact_json(const Settings& settings);

// The reading rules: one object, keys in any order, unknown keys ignored,
// missing keys defaulted, duplicates and wrong types refused. Errors from the
// text reader carry line and column.
core::Result<Settings, std::string> settings_from_json_text(std::string_view text);
core::Result<Settings, std::string> settings_from_value(const strict_json::Value& value);

}  // namespace settings
