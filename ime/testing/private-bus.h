/*
 * Lets a test thread work with a bus and with Python helper scripts through plain blocking calls,
 * without running a main loop. A running bus supplies the address for connect_blocking, and that
 * connection then lets wait_for_name tell when a program has claimed its name. Helpers come from
 * start_helper, and read_line takes what a child prints. A failed connect or start skips the test.
 */
#pragma once
// Test helpers: helper programs started beside a private message bus, and
// blocking calls from the test thread.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ime/process.h"
#include "tests/support/desktop-session.h"
#include "tests/support/test-support.h"

namespace ime::testing {

inline std::filesystem::path helper(const char* name) {
  return testing_support::source_dir() / "ime" / "testing" / name;
}

// Reads one line from a child's standard output, blocking.
inline std::string read_line(GInputStream* stream) {
  // Reading one byte at a time leaves everything after the newline in the stream for the next
  // call. End of stream and read errors also end the line, so an empty result means either a blank
  // line or no more data.
  std::string line;
  char c = 0;
  while (g_input_stream_read(stream, &c, 1, nullptr, nullptr) == 1 && c != '\n') line += c;
  return line;
}

using testing_support::PrivateBus;

// A message-bus connection of the test's own.
inline GDBusConnection* connect_blocking(const std::string& address) {
  GError* error = nullptr;
  // The second flag makes GIO send the Hello call that a bus daemon requires before any other
  // message.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (!connection) {
    std::string text = error->message;
    g_error_free(error);
    testing_support::skip("cannot connect to the private bus: " + text);
  }
  // Losing the bus must not end the test process. The caller owns the returned reference.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// Waits until `name` has an owner on the bus.
inline bool wait_for_name(GDBusConnection* connection, const char* name, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed call leaves owned false and is repeated after 20 ms. The limit is checked only
    // between calls, and a zero limit returns false without asking the bus.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Starts `/usr/bin/python3 SCRIPT ARGS...` (a helper of ime/testing).
inline process::Child start_helper(const char* script, std::vector<std::string> args = {}) {
  testing_support::require_program("/usr/bin/python3");
  process::Command command;
  command.argv = {"/usr/bin/python3", helper(script).string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // Python tracebacks thus show up in the test's own stderr.
  command.err = process::Stream::Inherit;
  auto child = process::Child::spawn(command);
  if (!child.ok()) testing_support::skip("cannot start " + std::string(script) + ": " + child.error());
  return std::move(child.value());
}

}  // namespace ime::testing
