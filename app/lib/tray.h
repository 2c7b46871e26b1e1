#pragma once
// The tray: its menu, the texts and icon that follow the dictation, the items
// added later, the once-a-second ticker and the menu clicks. Tray and menu
// work runs on the main thread; callers hold the tray mutex of AppState.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/lib/app-state.h"
#include "app/lib/tray-handles.h"
#include "app/mcp/control-socket.h"
#include "core/result.h"

namespace lib {

enum class TrayIconKind { Idle, Listening };

// The embedded image for the set that QUORVANE_TRAY_THEME chooses ("light":
// dark glyphs, anything else: white ones). A picture that does not decode
// ends the program.
shell::Image tray_icon(TrayIconKind kind, int frame);

core::Result<TrayHandles, std::string> build_tray(const std::string& shortcut,
                                                  const std::string& model_label);
void update_tray_status(TrayHandles& handles, bool listening, bool clock_running, std::uint64_t seconds,
                        const std::string& shortcut, const std::string& model_label);
void update_tray_icon(TrayHandles& handles, float level);
void show_restart_item(TrayHandles& handles, const std::string& version);
// The AI tools item says whom they reach; none while nobody.
void set_mcp_item(TrayHandles& handles, mcp::ToolsReach reach);

// The texts and the frame as the menu and icon show them.
std::string tray_status_text(bool listening, bool clock_running, std::uint64_t seconds);
std::string tray_toggle_text(bool listening, std::string_view shortcut);
int tray_frame(float level);

// Runs `work` on the main thread with the tray handles, under the tray mutex;
// nothing happens without a tray.
void with_tray(const App& app, std::function<void(TrayHandles&)> work);

// activity: 0 idle, 1 a dictation session runs, 2 ask the controller.
void refresh_tray(const App& app, std::uint8_t activity);
// Thread body: every second while the listening clock runs, posts a refresh.
[[noreturn]] void run_tray_ticker(App app);
void on_menu_event(const App& app, const std::string& id);
// Quit has begun: the tray leaves the panel and later updates are dropped.
void close_tray(const App& app);

}  // namespace lib
