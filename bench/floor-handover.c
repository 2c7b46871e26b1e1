/* The floor for a second launch: a C program making the same D-Bus calls as
 * the single-instance guard (a private session-bus connection, RequestName
 * without queueing, then Activate on the name's owner with the words and the
 * working directory).
 * usage: floor-handover APP_ID WORD... */
#include <gio/gio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  GError* error = NULL;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!address) return 69;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL,
      NULL, &error);
  g_free(address);
  if (!bus) return 69;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", argv[1], 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
  if (!reply) return 69;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == 1) return 70; /* nobody was running */
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&builder, "s", "quorvane");
  for (int i = 2; i < argc; ++i) g_variant_builder_add(&builder, "s", argv[i]);
  gchar* cwd = g_get_current_dir();
  GVariant* done = g_dbus_connection_call_sync(bus, argv[1], "/com/quorvane/SingleInstance",
                                               "com.quorvane.SingleInstance", "Activate",
                                               g_variant_new("(ass)", &builder, cwd), NULL, G_DBUS_CALL_FLAGS_NONE,
                                               10000, NULL, &error);
  g_free(cwd);
  if (!done) return 1;
  g_variant_unref(done);
  g_object_unref(bus);
  return 0;
}
