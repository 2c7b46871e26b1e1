/*
 * Puts an item in the desktop's status area through an indicator library loaded at run time, and
 * builds the GTK menus that go with it. Creating an item first checks the library and the watcher,
 * then writes the picture to a file, because the library takes icons by name, and last fills in
 * and shows the indicator kept for that id. A chosen menu entry carries its id as object data,
 * which on_activate passes to the registered handlers. The lists, maps and sets shared between
 * calls have no lock, so all of this belongs on the GTK main thread.
 */
#include "app/shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/dl.h"
#include "core/log.h"
#include "ime/gobject.h"

namespace shell {
namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::shell";
// Opened at run time, so a system without it gets an error from TrayIcon::create while the program
// still starts.
constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
// Serves as both the bus name and the interface name when an item is registered.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// Object data key under which new_menu_item stores an entry's id; on_activate and menu_ids read it
// back.
constexpr const char* kIdKey = "quorvane-menu-id";

// The few calls of the indicator library's stable C interface that we use.
struct Indicator;
// These numbers and the status values below cross a plain C interface as int, so they must equal
// the library's own enum values.
enum : int { kCategoryApplicationStatus = 0 };
enum : int { kStatusPassive = 0, kStatusActive = 1 };

// Symbols are looked up by name alone and carry no type, so each signature here must match the
// library's by hand.
struct IndicatorLibrary {
  Indicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(Indicator*, const char* path) = nullptr;
  void (*set_title)(Indicator*, const char* title) = nullptr;
};

core::Result<const IndicatorLibrary*, std::string> indicator_library() {
  static IndicatorLibrary library;
  static std::string error;
  // Runs once per process, and a failure is kept too: later calls return the same error without
  // trying again.
  static bool loaded = [] {
    auto handle = core::dl::open(kLibrary, fmt::format("cannot load {}", kLibrary));
    if (!handle) {
      error = handle.error();
      return false;
    }
    auto bind = [&](auto& slot, const char* name) {
      // Only the first missing symbol is reported, yet one is enough to reject the library, so
      // callers need not test single pointers for null.
      if (!core::dl::bind(*handle, name, slot) && error.empty()) error = fmt::format("{} lacks {}", kLibrary, name);
    };
    bind(library.create, "app_indicator_new");
    bind(library.set_status, "app_indicator_set_status");
    bind(library.set_menu, "app_indicator_set_menu");
    bind(library.set_icon_full, "app_indicator_set_icon_full");
    bind(library.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    bind(library.set_title, "app_indicator_set_title");
    return error.empty();
  }();
  if (!loaded) return core::err(error);
  return &library;
}

// Asks the bus whether the watcher's name has an owner, which does not start the service. The call
// blocks for up to 3 s.
core::Result<void, std::string> require_watcher() {
  GError* error = nullptr;
  auto bus = ime::GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string text = fmt::format("no session bus: {}", error ? error->message : "");
    g_clear_error(&error);
    return core::err(std::move(text));
  }
  auto reply = ime::VariantRef::adopt(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error));
  if (!reply) {
    std::string text = fmt::format("asking for {}: {}", kWatcher, error ? error->message : "");
    g_clear_error(&error);
    return core::err(std::move(text));
  }
  gboolean present = FALSE;
  g_variant_get(reply.get(), "(b)", &present);
  if (!present) return core::err(fmt::format("no {} on the session bus", kWatcher));
  return {};
}

std::vector<MenuEventHandler>& handlers() {
  static std::vector<MenuEventHandler> list;
  return list;
}

void on_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  // Copied, because the item owns the id string and a handler may remove that item from its menu.
  std::string text = id ? id : "";
  // Loops over a copy of the list: a handler that registers another one would otherwise invalidate
  // the iteration. The new handler is first called at the next click.
  for (const MenuEventHandler& handler : std::vector(handlers())) handler(text);
}

// A folder for this process's icon files, made once: hosts read icons by
// name from a theme path.
core::Result<std::filesystem::path, std::string> icon_folder() {
  static std::string folder;
  // An empty string means no folder has been made yet. It stays empty after a failure, so the next
  // call tries again.
  if (folder.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern = (std::filesystem::path(runtime && *runtime ? runtime : g_get_tmp_dir()) /
                           "quorvane-tray-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and pattern then holds
    // the real path.
    if (!mkdtemp(pattern.data())) return core::err(fmt::format("create {}: {}", pattern, g_strerror(errno)));
    folder = pattern;
  }
  return std::filesystem::path(folder);
}

std::string icon_name(const Image& image) {
  // FNV-1a over the pixels: one file per distinct picture.
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (unsigned char byte : image.rgba) mix(byte);
  // The size is part of the name because equal bytes can be different pictures: 16x32 and 32x16
  // pixels of one colour both hold the same 2048 bytes.
  mix(static_cast<unsigned char>(image.width));
  mix(static_cast<unsigned char>(image.height));
  return fmt::format("quorvane-{:016x}", hash);
}

// Returns the icon's name without folder or ".png", the form the indicator calls take together
// with the theme path.
core::Result<std::string, std::string> write_icon(const Image& image) {
  // The pixbuf below reads the buffer by width and height alone, so a short one would be read past
  // its end. A 32x32 picture must have exactly 4096 bytes; the product is computed as size_t so
  // that large sizes do not overflow int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return core::err(std::string("tray icon: not an RGBA image"));
  }
  auto folder = icon_folder();
  if (!folder.ok()) return core::err(folder.error());
  std::string name = icon_name(image);
  static std::set<std::string> written;
  // Switching back to a picture used before costs no disk write.
  if (written.count(name)) return name;
  std::filesystem::path path = folder.value() / (name + ".png");
  // The pixbuf borrows the pixels without copying them, so it must not outlive image; it is
  // dropped at the end of this call.
  auto pixbuf = ime::GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4, nullptr, nullptr));
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr);
  if (!saved) {
    std::string text = fmt::format("write {}: {}", path.string(), error ? error->message : "");
    g_clear_error(&error);
    return core::err(std::move(text));
  }
  // Recorded only after a successful save, so a failed write is tried again the next time.
  written.insert(name);
  return name;
}

}  // namespace

core::Result<Image, std::string> decode_png(const unsigned char* data, std::size_t size) {
  auto owned_loader = ime::GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GdkPixbufLoader* loader = owned_loader.get();
  GError* error = nullptr;
  // Closing ends the input and reports a file that was cut short, so it must succeed before the
  // picture is used. The first failing step skips the rest and leaves its message in error.
  bool ok = loader && gdk_pixbuf_loader_write(loader, data, size, &error) && gdk_pixbuf_loader_close(loader, &error);
  // Borrowed from the loader, which owned_loader keeps alive until the pixels have been copied.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    std::string text = error ? error->message : "not a PNG image";
    g_clear_error(&error);
    // A loader must be closed before its last reference goes, also when writing failed; closing it
    // a second time does no harm.
    if (loader) gdk_pixbuf_loader_close(loader, nullptr);
    return core::err(std::move(text));
  }
  Image image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    // Rows can be padded, so they are found by stride and not by width. Five pixels of three
    // channels fill 15 bytes, for example, while the row takes 16.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const guchar* pixel = row + x * channels;
      // The result has four channels whatever the source had: an RGB pixel 10, 20, 30 becomes 10,
      // 20, 30, 255, fully opaque.
      image.rgba.insert(image.rgba.end(), {pixel[0], pixel[1], pixel[2], channels == 4 ? pixel[3] : guchar{255}});
    }
  }
  return image;
}

// The item comes back with a floating reference, which the menu it is put into takes over.
GtkWidget* new_menu_item(std::string_view id, std::string_view text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  // g_strndup because a string_view need not end in a zero byte; the copy is freed along with the
  // item.
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strndup(id.data(), id.size()), g_free);
  gtk_widget_set_sensitive(item, enabled);
  g_signal_connect(item, "activate", G_CALLBACK(&on_activate), nullptr);
  gtk_widget_show(item);
  return item;
}

GtkWidget* new_menu_separator() {
  GtkWidget* item = gtk_separator_menu_item_new();
  gtk_widget_show(item);
  return item;
}

// Items appear in the order given. The caller owns the returned reference; TrayIcon::create takes
// one of its own.
GtkWidget* new_menu(const std::vector<GtkWidget*>& items) {
  GtkWidget* menu = gtk_menu_new();
  // The menu lives as long as the tray: the indicator only borrows it.
  g_object_ref_sink(menu);
  for (GtkWidget* item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(menu);
  return menu;
}

void set_menu_item_text(GtkWidget* item, std::string_view text) {
  std::string label(text);
  // An unchanged text is not set again, so callers may repeat it without causing a change of the
  // menu.
  if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), label.c_str()) != 0) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), label.c_str());
  }
}

// The index counts from 0, separators included, and -1 appends. Null pointers fail the type checks
// and come back as an error.
core::Result<void, std::string> menu_insert(GtkWidget* menu, GtkWidget* item, int index) {
  if (!GTK_IS_MENU(menu) || !GTK_IS_MENU_ITEM(item)) return core::err(std::string("not a menu item"));
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item, index);
  return {};
}

core::Result<void, std::string> menu_remove(GtkWidget* menu, GtkWidget* item) {
  if (!GTK_IS_MENU(menu) || !GTK_IS_WIDGET(item) || gtk_widget_get_parent(item) != menu) {
    return core::err(std::string("not in the menu"));
  }
  // Destroying takes the item out of the menu and drops the menu's reference, so the caller must
  // not use the pointer afterwards unless it holds a reference itself.
  gtk_widget_destroy(item);
  return {};
}

// Gives one entry per child in menu order, with an empty string for a separator, so a position in
// the result can serve as the index for menu_insert.
std::vector<std::string> menu_ids(GtkWidget* menu) {
  std::vector<std::string> ids;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* child = children; child; child = child->next) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), kIdKey));
    ids.emplace_back(id ? id : "");
  }
  // Frees the list only; the children still belong to the menu.
  g_list_free(children);
  return ids;
}

// Handlers are called in the order they were added and stay for the life of the process.
void add_menu_event_handler(MenuEventHandler handler) { handlers().push_back(std::move(handler)); }

namespace {

// The indicator library looks for the status notifier watcher and for the
// session bus at the same time. When it sees the watcher first, which a busy
// machine makes likely, it never asks the watcher to take the item, and it
// keeps a reference to itself for good, so the item's bus objects outlive
// it. Hence one indicator per id for the whole process, kept when its tray
// goes and used again by the next; and an item that has not reached the
// watcher shortly after it is shown is registered by us, as the library
// would have.
Indicator*& kept_indicator(const std::string& id) {
  static std::map<std::string, Indicator*> kept;
  return kept[id];
}

constexpr guint kRegistrationCheckSeconds = 2;

void register_with_watcher(const std::string& id) {
  GError* error = nullptr;
  auto bus = ime::GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    core::log::warn(kLogTarget, "tray: no session bus to register the item: {}", error ? error->message : "");
    g_clear_error(&error);
    return;
  }
  // The library's object path for an id: all but letters and digits become '_'.
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
  // Does not wait: the outcome arrives later on the main loop and is only logged. The pending call
  // keeps the connection alive after bus goes out of scope.
  g_dbus_connection_call(
      bus.get(), kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          core::log::warn(kLogTarget, "tray: the watcher refused the item: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace

// Holds one reference to the menu but none to the indicator, which stays in kept_indicator for the
// next tray of the same id.
struct TrayIcon::Impl {
  const IndicatorLibrary* library = nullptr;
  Indicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string id;
  // Zero when no check is pending, which tells the destructor whether there is a timer to remove.
  guint registration_check = 0;
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  // The timer gets the bare Impl pointer. That address stays the same for the life of the tray,
  // and the destructor removes a timer that has not fired.
  impl_->registration_check = g_timeout_add_seconds(
      kRegistrationCheckSeconds,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        // Cleared first, since this source ends when the callback returns and must not be removed
        // again by the destructor.
        impl->registration_check = 0;
        gboolean connected = FALSE;
        g_object_get(impl->indicator, "connected", &connected, nullptr);
        // Runs once, two seconds after creation. An item the library has connected by then is left
        // alone, and the watcher is asked for again because it may have gone in the meantime.
        if (!connected && require_watcher().ok()) register_with_watcher(impl->id);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
}

TrayIcon::~TrayIcon() {
  if (impl_->registration_check) g_source_remove(impl_->registration_check);
  // Passive: the item leaves the panel even while a host still holds it.
  impl_->library->set_status(impl_->indicator, kStatusPassive);
  if (impl_->menu) g_object_unref(impl_->menu);
}

// The checks and the icon file come before the indicator, so a failure there returns an error
// without showing or changing an item.
core::Result<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(const TrayOptions& options) {
  auto library = indicator_library();
  if (!library.ok()) return core::err(library.error());
  if (auto watcher = require_watcher(); !watcher.ok()) return core::err(watcher.error());
  auto icon = write_icon(options.icon);
  if (!icon.ok()) return core::err(icon.error());
  auto folder = icon_folder();
  if (!folder.ok()) return core::err(folder.error());
  const IndicatorLibrary& calls = *library.value();
  Indicator*& indicator = kept_indicator(options.id);
  // The icon name given here counts only for a new indicator; the calls below bring a reused one
  // up to date as well.
  if (!indicator) indicator = calls.create(options.id.c_str(), icon.value().c_str(), kCategoryApplicationStatus);
  if (!indicator) return core::err(std::string("the indicator could not be created"));
  // Set before the icon, so that the name can be found in this process's folder.
  calls.set_icon_theme_path(indicator, folder.value().c_str());
  calls.set_icon_full(indicator, icon.value().c_str(), options.tooltip.c_str());
  calls.set_title(indicator, options.tooltip.c_str());
  if (options.menu) {
    // This reference belongs to the tray and is released in its destructor, so the caller may drop
    // its own.
    g_object_ref(options.menu);
    calls.set_menu(indicator, GTK_MENU(options.menu));
  }
  // Comes last so that the item appears with its icon, title and menu in place.
  calls.set_status(indicator, kStatusActive);
  auto impl = std::make_unique<Impl>();
  impl->library = &calls;
  impl->indicator = indicator;
  impl->menu = options.menu;
  impl->id = options.id;
  return std::shared_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

// A picture that cannot be written gives an error and leaves the current icon showing.
core::Result<void, std::string> TrayIcon::set_icon(const Image& image) {
  auto icon = write_icon(image);
  if (!icon.ok()) return core::err(icon.error());
  impl_->library->set_icon_full(impl_->indicator, icon.value().c_str(), nullptr);
  return {};
}

// Changes the title only; the icon description that create filled from the tooltip is not touched
// here.
void TrayIcon::set_tooltip(std::string_view text) {
  impl_->library->set_title(impl_->indicator, std::string(text).c_str());
}

}  // namespace shell
