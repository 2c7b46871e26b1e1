#pragma once
// A stand-in org.kde.StatusNotifierWatcher on the test's session bus: it
// takes the registration of a tray item, and reads and clicks the item's menu
// through com.canonical.dbusmenu. It serves on a thread of its own; the calls
// below block the caller, so a test whose own process owns the item must make
// them off the thread that runs the item's main loop.
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class StandInWatcher {
 public:
  StandInWatcher();
  ~StandInWatcher();
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // Waits for the first item to register and its menu to answer; false when
  // that did not happen in time.
  bool wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // An org.kde.StatusNotifierItem property of the item ("IconName", "Title").
  std::string item_text(const std::string& property);
  // The top level of the item's menu, in order; visible entries only.
  std::vector<MenuEntry> menu();
  // The entry with this label ("" for none); labels may be given as a prefix.
  std::optional<MenuEntry> entry(const std::string& label_prefix);
  void click(int id);

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters);
  std::string menu_path();
  // The whole menu as GetLayout answers it; throws when the menu is not there.
  GVariant* layout();
  bool menu_exported();

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint owner_ = 0;
  guint registration_ = 0;
  GMutex mutex_;
  GCond registered_;
  std::string item_service_;
  std::string item_path_;
};

}  // namespace testing_support
