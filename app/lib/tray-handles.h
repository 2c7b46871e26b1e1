#pragma once
// What set-up keeps of the tray, behind the tray mutex of AppState.
#include <chrono>
#include <memory>

#include "app/mcp/control-socket.h"
#include "app/shell/tray.h"

namespace lib {

struct TrayHandles {
  std::shared_ptr<shell::TrayIcon> tray;
  std::chrono::steady_clock::time_point icon_changed_at;
  GtkWidget* menu = nullptr;
  GtkWidget* status_item = nullptr;
  GtkWidget* toggle_item = nullptr;
  GtkWidget* model_item = nullptr;
  GtkWidget* mcp_item = nullptr;  // while "mcp" is in the menu
  mcp::ToolsReach mcp_reach = mcp::ToolsReach::None;  // what mcp_item says
  int frame = 1;
  bool restart_shown = false;
  bool last_listening = false;
};

}  // namespace lib
