#pragma once
// Stand-ins for the services the shell uses whose own modules are not in the
// program yet: the global shortcuts, the control socket, the online services.
// Each keeps the entry points and results the shell relies on and does the
// least its owner's contract asks; each goes when its module lands.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/settings.h"
#include "core/result.h"

namespace lib {
struct App;
}

namespace pending {

namespace shortcuts {

bool is_wayland();
// XDG_SESSION_TYPE when set (also empty), else "wayland" or "x11".
std::string session_type();
// Shortcuts are not registered by this program yet: the status says why.
void register_shortcuts(const lib::App& app);
void set_escape_shortcut(const lib::App& app);
void pause_shortcuts(const lib::App& app);

}  // namespace shortcuts

namespace mcp {

void set_enabled(const lib::App& app, bool enabled);

}  // namespace mcp

namespace rewrite {

// The trimmed content of claude-api-key in the configuration directory.
std::optional<std::string> read_api_key();
core::Result<void, std::string> store_api_key(const std::string& key);
core::Result<std::string, std::string> describe_style(const std::string& key, const std::string& messages);
core::Result<std::string, std::string> rewrite_dictation(const std::string& key, const std::string& style,
                                                         const std::string& text, bool terminal);

}  // namespace rewrite

namespace analytics {

// Usage statistics are not sent by this build: nothing leaves the computer.
void capture(const lib::App& app, const std::string& event, const nlohmann::ordered_json& properties);
nlohmann::ordered_json settings_properties(const settings::Settings& settings);
core::Result<void, std::string> send_feedback(const std::string& message, const std::string& email);

}  // namespace analytics

namespace updates {

bool updates_available();
void start_updater(const lib::App& app);
void check_now(const lib::App& app);
// UpdateStatus in its wire form.
nlohmann::ordered_json update_status();
void restart_to_update(const lib::App& app);

}  // namespace updates

}  // namespace pending
