// Stand-ins for services whose modules are not in the program yet (see
// lib-pending.h).
#include "app/lib-pending.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/app-state.h"
#include "app/dirs.h"
#include "app/files.h"
#include "core/log.h"

namespace pending {

// ---------------------------------------------------------------- shortcuts

namespace shortcuts {

// Either sign is enough: WAYLAND_DISPLAY being set at all, even to an empty value, or
// XDG_SESSION_TYPE being exactly "wayland".
bool is_wayland() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // The null test on type has to come first, because building a string_view from a null pointer is
  // undefined.
  return display != nullptr || (type && std::string_view(type) == "wayland");
}

// A set XDG_SESSION_TYPE is returned as it stands, so the result can be something other than
// "wayland" or "x11". The fallback runs only when it is unset, which leaves WAYLAND_DISPLAY to
// decide.
std::string session_type() {
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) return type;
  return is_wayland() ? "wayland" : "x11";
}

// Registers nothing: it records an error in the shared state and emits the same record, so state
// and event agree.
void register_shortcuts(const lib::App& app) {
  lib::ShortcutInfo info;
  info.session_type = session_type();
  // Only the presence of the variable counts; an empty value also selects the first message.
  info.error = std::getenv("QUORVANE_NO_SHORTCUT") ? "disabled by QUORVANE_NO_SHORTCUT"
                                                   : "global shortcuts are not part of this build";
  // Filled under the lock but emitted after it is released, so a handler that takes shortcut_mutex
  // cannot deadlock.
  nlohmann::ordered_json payload;
  {
    std::lock_guard lock(app.state->shortcut_mutex);
    // The next line replaces the whole record, so the stored binding is copied over first or it
    // would be lost.
    info.gnome_binding = app.state->shortcut.gnome_binding;
    app.state->shortcut = info;
    payload = lib::to_json(info);
  }
  app.emit("quorvane://shortcut", payload);
}

void set_escape_shortcut(const lib::App&) {}
void pause_shortcuts(const lib::App&) {}

}  // namespace shortcuts

// ---------------------------------------------------------------- mcp

namespace mcp {

void set_enabled(const lib::App&, bool enabled) {
  if (enabled) core::log::warn("quorvane_lib::mcp", "mcp: AI tool support is not part of this build");
}

}  // namespace mcp

// ---------------------------------------------------------------- rewrite

namespace rewrite {
namespace {

std::filesystem::path key_path() { return settings::config_dir() / "claude-api-key"; }

// For " ab\n" the first erase removes one character, then the last non-blank is at index 1 and
// erase(2) drops the newline. All-blank text gives npos: the first erase empties the string, and
// npos + 1 wraps to 0, which is valid on an empty string.
std::string trim(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

constexpr const char* kUnavailable = "Write like me is not available in this build.";

}  // namespace

// A file that cannot be read and one holding only blanks both give nullopt, so callers cannot tell
// them apart.
std::optional<std::string> read_api_key() {
  auto bytes = files::read_file(key_path());
  if (!bytes.ok()) return std::nullopt;
  std::string key = trim(std::move(bytes.value()));
  if (key.empty()) return std::nullopt;
  return key;
}

// A blank key means removal; otherwise the trimmed key is stored.
core::Result<void, std::string> store_api_key(const std::string& raw) {
  std::string key = trim(raw);
  std::filesystem::path path = key_path();
  if (key.empty()) {
    // A file that is already absent counts as removed, so clearing the key twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::err(fmt::format("remove {}: {}", path.string(), files::errno_text(errno)));
    }
    return {};
  }
  if (auto made = files::make_private_dir(path.parent_path()); !made.ok()) {
    return core::err(fmt::format("create {}: {}", path.parent_path().string(), made.error()));
  }
  if (auto written = files::write_in_place(path, key, 0600); !written.ok()) {
    return core::err(fmt::format("write {}: {}", path.string(), files::errno_text(written.error())));
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

core::Result<std::string, std::string> describe_style(const std::string&, const std::string&) {
  return core::err(std::string(kUnavailable));
}

core::Result<std::string, std::string> rewrite_dictation(const std::string&, const std::string&, const std::string&,
                                                         bool) {
  return core::err(std::string(kUnavailable));
}

}  // namespace rewrite

// ---------------------------------------------------------------- analytics

namespace analytics {

void capture(const lib::App&, const std::string&, const nlohmann::ordered_json&) {}

// Two-element lists that start with a string become a JSON object here, not an array; only the
// model id and the mode are taken from the settings.
nlohmann::ordered_json settings_properties(const settings::Settings& settings) {
  return {{"model", settings.model_id}, {"mode", settings::to_string(settings.mode)}};
}

// Always returns an error, so a caller never takes the feedback as delivered.
core::Result<void, std::string> send_feedback(const std::string&, const std::string&) {
  core::log::warn("quorvane_lib::analytics", "feedback: not sent (feedback is not part of this build)");
  return core::err(std::string("Couldn't send. Check the connection and try again."));
}

}  // namespace analytics

// ---------------------------------------------------------------- updates

namespace updates {

// The AppImage runtime sets APPIMAGE, so its presence tells a packaged run from a plain binary.
bool updates_available() { return std::getenv("APPIMAGE") != nullptr; }

void start_updater(const lib::App&) {
  if (!updates_available()) {
    core::log::info("quorvane_lib::updates", "updates: not running from an AppImage or app bundle, no update checks");
  } else {
    core::log::info("quorvane_lib::updates", "updates: update checks are not part of this build");
  }
}

void check_now(const lib::App&) {
  if (!updates_available()) {
    core::log::info("quorvane_lib::updates",
                    "updates: not running from an AppImage or app bundle, nothing to check");
  } else {
    core::log::info("quorvane_lib::updates", "updates: update checks are not part of this build");
  }
}

// Worked out from the environment on each call; no state is kept between calls.
nlohmann::ordered_json update_status() {
  return {{"state", updates_available() ? "idle" : "unavailable"}};
}

void restart_to_update(const lib::App& app) {
  // Checked first so that a running dictation is what gets logged as the reason; neither path
  // restarts anything.
  if (controller::is_session_active(app.state->controller)) {
    core::log::info("quorvane_lib::updates", "updates: restart postponed, dictation in progress");
    return;
  }
  // No update can have been installed: there is nothing to restart into.
  core::log::info("quorvane_lib::updates", "updates: no update is waiting");
}

}  // namespace updates

}  // namespace pending
