/*
 * Plays the tray watcher on a bus connection of its own, and also the host that reads and clicks
 * an item's menu. The constructor exports the object, takes the bus name and starts a thread whose
 * main loop serves the callbacks; a registration stores the item's service and path there. The
 * test's thread waits for that in wait_for_item() and then queries the item with blocking calls,
 * all sent through call(). The mutex guards the stored service and path, which both threads use.
 * The way to a menu is the item's Menu property first, then GetLayout on the path it names.
 */
#include "tests/support/status-notifier-watcher.h"

#include <stdexcept>

namespace testing_support {
namespace {

constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// Unwraps variants until it meets a string or an object path; null and other types give "". The
// caller keeps its reference to value.
std::string text_of(GVariant* value) {
  if (!value) return "";
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    std::string text = text_of(inner);
    g_variant_unref(inner);
    return text;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  return "";
}

}  // namespace

StandInWatcher::StandInWatcher() {
  g_mutex_init(&mutex_);
  g_cond_init(&registered_);
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) throw std::runtime_error("no session bus");
  // GDBus delivers an object's callbacks to the context that is the thread default at
  // registration. Pushing context_ here is what makes them run on thread_ later.
  g_main_context_push_thread_default(context_);
  bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    g_main_context_pop_thread_default(context_);
    throw std::runtime_error(error ? error->message : "bus");
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<StandInWatcher*>(self_ptr);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* given = nullptr;
          // "&s" only borrows the string from parameters; the assignments below copy it.
          g_variant_get(parameters, "(&s)", &given);
          g_mutex_lock(&self->mutex_);
          // An object path is given by the item's own connection; a bus name means the default path.
          bool path = given && given[0] == '/';
          // For example, "/org/example/Item" from sender ":1.5" is stored as service ":1.5" with
          // that path, while "org.example.Item" is stored as the service with path
          // "/StatusNotifierItem". A later registration replaces the earlier one.
          self->item_service_ = path ? sender : given;
          self->item_path_ = path ? given : "/StatusNotifierItem";
          g_cond_broadcast(&self->registered_);
          g_mutex_unlock(&self->mutex_);
        }
        // RegisterStatusNotifierHost gets here too and is acknowledged with no other effect.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer self_ptr) -> GVariant* {
        auto* self = static_cast<StandInWatcher*>(self_ptr);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // What is left is RegisteredStatusNotifierItems: an empty list before a registration, then
        // one string that joins service and path, such as ":1.5/StatusNotifierItem".
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_mutex_lock(&self->mutex_);
        if (!self->item_service_.empty()) {
          g_variant_builder_add(&items, "s", (self->item_service_ + self->item_path_).c_str());
        }
        g_mutex_unlock(&self->mutex_);
        return g_variant_builder_end(&items);
      },
      nullptr,
      {}};
  registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                    this, nullptr, &error);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
  // The name is requested after the object is exported, so a client that sees the name appear
  // finds the object behind it. Calls that arrive before the thread starts wait in context_.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!reply) throw std::runtime_error(error ? error->message : "RequestName");
  g_variant_unref(reply);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

StandInWatcher::~StandInWatcher() {
  // The loop must end and the thread be joined before the rest is released, because the callbacks
  // use this object, its mutex and the connection.
  g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
  // Closing the connection gives the name back at once.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_cond_clear(&registered_);
  g_mutex_clear(&mutex_);
}

bool StandInWatcher::wait_for_item(std::chrono::milliseconds timeout) {
  // GLib's monotonic clock counts microseconds: the default 20 s adds 20,000,000.
  gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  g_mutex_lock(&mutex_);
  // The loop absorbs spurious wakeups, and an item that registered before this call passes
  // straight through.
  while (item_service_.empty()) {
    if (!g_cond_wait_until(&registered_, &mutex_, deadline)) break;
  }
  bool found = !item_service_.empty();
  g_mutex_unlock(&mutex_);
  // The indicator library exports the menu on a bus callback of its own,
  // which can come after the registration: a host reads it once it is there.
  while (found && !menu_exported()) {
    // One deadline covers both waits. It is looked at between tries, so a bus call already under
    // way is let finish.
    if (g_get_monotonic_time() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

// A failure at either step, reading the Menu property or asking for the layout, counts as not
// exported yet.
bool StandInWatcher::menu_exported() {
  try {
    g_variant_unref(layout());
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

GVariant* StandInWatcher::call(const std::string& path, const char* interface, const char* method,
                               GVariant* parameters) {
  // The service is copied and the lock released before the blocking call; the registration
  // callback needs the same lock on the other thread.
  g_mutex_lock(&mutex_);
  std::string service = item_service_;
  g_mutex_unlock(&mutex_);
  GError* error = nullptr;
  // The call takes over parameters when they are floating, as g_variant_new makes them. The caller
  // owns the reply and must unref it.
  GVariant* reply = g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "call failed";
    g_clear_error(&error);
    throw std::runtime_error(std::string(method) + ": " + text);
  }
  return reply;
}

std::string StandInWatcher::item_text(const std::string& property) {
  g_mutex_lock(&mutex_);
  std::string path = item_path_;
  g_mutex_unlock(&mutex_);
  GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()));
  // Get answers with a tuple holding one variant, which text_of() opens.
  GVariant* value = g_variant_get_child_value(reply, 0);
  std::string text = text_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::string StandInWatcher::menu_path() { return item_text("Menu"); }

GVariant* StandInWatcher::layout() {
  const gchar* no_properties[] = {nullptr};
  // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for every
  // property.
  return call(menu_path(), "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties));
}

std::vector<MenuEntry> StandInWatcher::menu() {
  GVariant* reply = layout();
  // The reply is a revision number followed by the root node; a node is its id, its properties and
  // its children.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // "@a{sv}" hands out a new reference, released below. The null skips the child's own children,
    // so submenus are not read.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    // The dbusmenu protocol leaves out properties that have their default value, so a missing
    // "enabled" or "visible" means true.
    gboolean flag = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.separator = g_strcmp0(text, "separator") == 0;
    gboolean visible = TRUE;
    g_variant_lookup(properties, "visible", "b", &visible);
    if (visible) entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

std::optional<MenuEntry> StandInWatcher::entry(const std::string& label_prefix) {
  for (const MenuEntry& entry : menu()) {
    // rfind from position 0 matches only at the start of the label. An empty prefix therefore
    // gives the first entry that is not a separator.
    if (!entry.separator && entry.label.rfind(label_prefix, 0) == 0) return entry;
  }
  return std::nullopt;
}

void StandInWatcher::click(int id) {
  // id is the one menu() reports. The event's data and timestamp are plain zeros, and the call
  // returns once the item has answered.
  GVariant* reply = call(menu_path(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  g_variant_unref(reply);
}

}  // namespace testing_support
