#pragma once
// Which of the window shell's own commands ("plugin:{module}|{command}") a
// page may call: the shell's default set of its core modules, for the four
// windows of the program, on pages the program served itself. No plugin
// command (clipboard, shortcuts, updater) is granted. The application's own
// commands carry no prefix and are not checked here.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

inline constexpr const char* kWindows[] = {"onboarding", "overlay", "settings", "write-like-me"};

struct Grant {
  std::vector<std::string> windows;   // labels, matched exactly
  std::vector<std::string> webviews;  // none
};

struct PermissionSet {
  // Full command name -> grants, for pages served by the program.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // The application declares no permissions of its own, so its commands pass.
  bool app_permissions = false;

  // May the page in this window (and web view) call the shell command?
  bool allows(std::string_view command, std::string_view window, std::string_view webview, bool local) const;
};

// The resolved set the program is built with.
PermissionSet default_permission_set();

}  // namespace permissions
