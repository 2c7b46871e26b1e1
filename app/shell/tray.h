#pragma once
// The tray icon and its menu: a StatusNotifierItem with a dbusmenu, shown
// through libayatana-appindicator3, which is loaded at run time so that the
// program starts without it. Menus are GTK menus of plain text items; a click
// on an item reaches every menu-event handler with the item's id. Main thread
// only.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

typedef struct _GtkWidget GtkWidget;

namespace shell {

// RGBA rows from the top, 8 bits a channel, not premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};
core::Result<Image, std::string> decode_png(const unsigned char* data, std::size_t size);

GtkWidget* new_menu_item(std::string_view id, std::string_view text, bool enabled);
GtkWidget* new_menu_separator();
GtkWidget* new_menu(const std::vector<GtkWidget*>& items);
void set_menu_item_text(GtkWidget* item, std::string_view text);
// Index 0 is the top; an index past the end appends.
core::Result<void, std::string> menu_insert(GtkWidget* menu, GtkWidget* item, int index);
// The item is destroyed.
core::Result<void, std::string> menu_remove(GtkWidget* menu, GtkWidget* item);
// Ids of the menu's entries from the top; "" for a separator.
std::vector<std::string> menu_ids(GtkWidget* menu);

using MenuEventHandler = std::function<void(const std::string& id)>;
void add_menu_event_handler(MenuEventHandler handler);

struct TrayOptions {
  std::string id;
  Image icon;
  std::string tooltip;
  // Hosts open an indicator's menu on a left click.
  GtkWidget* menu = nullptr;
};

class TrayIcon {
 public:
  // Fails when the indicator library cannot be loaded or no status notifier
  // watcher runs on the session bus. One tray per id at a time: a later tray
  // with the same id takes over the indicator of the one before.
  static core::Result<std::shared_ptr<TrayIcon>, std::string> create(const TrayOptions& options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  core::Result<void, std::string> set_icon(const Image& image);
  // Hosts show the indicator's title as its tooltip.
  void set_tooltip(std::string_view text);

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
