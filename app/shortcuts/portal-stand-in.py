#!/usr/bin/python3
"""A stand-in desktop portal for the shortcut tests, on the private session bus.

It serves org.freedesktop.portal.Desktop with the GlobalShortcuts interface and
the host registry, and a test interface (com.quorvane.test.Portal at
/com/quorvane/test) through which the test emits Activated and Deactivated,
releases a held BindShortcuts answer and reads what the portal was asked.

Options: --no-shortcuts (no GlobalShortcuts interface), --no-registry,
--version N, --bind-response CODE, --trigger TEXT, --hold-bind.
"""
import argparse
import json

from gi.repository import Gio, GLib

DESKTOP = "/org/freedesktop/portal/desktop"

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
  <interface name="com.quorvane.test.Portal">
    <method name="Emit">
      <arg type="s" name="signal" direction="in"/>
      <arg type="o" name="session" direction="in"/>
      <arg type="s" name="id" direction="in"/>
    </method>
    <method name="ReleaseBind"/>
    <method name="Log"><arg type="s" name="lines" direction="out"/></method>
  </interface>
</node>
"""


class Portal:
    def __init__(self, args, connection):
        self.args = args
        self.connection = connection
        self.node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.log = []
        self.held = []
        self.serial = 0

    def iface(self, name):
        return self.node.lookup_interface(name)

    def export(self, path, name):
        self.connection.register_object(path, self.iface(name), self.on_call, self.on_property, None)

    def start(self):
        if not self.args.no_shortcuts:
            self.export(DESKTOP, "org.freedesktop.portal.GlobalShortcuts")
        if not self.args.no_registry:
            self.export(DESKTOP, "org.freedesktop.host.portal.Registry")
        self.export("/com/quorvane/test", "com.quorvane.test.Portal")

    def record(self, *entry):
        self.log.append(list(entry))

    def respond(self, path, code, results):
        self.connection.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                                    GLib.Variant("(ua{sv})", (code, results)))

    def on_property(self, connection, sender, path, iface, name):
        return GLib.Variant("u", self.args.version)

    def on_call(self, connection, sender, path, iface, method, params, invocation):
        who = sender[1:].replace(".", "_")
        if method == "Register":
            self.record("Register", params[0])
            invocation.return_value(None)
        elif method == "CreateSession":
            options = params[0]
            request = "%s/request/%s/%s" % (DESKTOP, who, options["handle_token"])
            session = "%s/session/%s/%s" % (DESKTOP, who, options["session_handle_token"])
            self.export(session, "org.freedesktop.portal.Session")
            self.record("CreateSession", session)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            GLib.idle_add(self.respond, request, 0, {"session_handle": GLib.Variant("s", session)})
        elif method == "BindShortcuts":
            session, shortcuts, parent, options = params
            request = "%s/request/%s/%s" % (DESKTOP, who, options["handle_token"])
            self.record("BindShortcuts", session, shortcuts, parent)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            bound = [(sid, {"description": GLib.Variant("s", opts["description"]),
                            "trigger_description": GLib.Variant("s", self.args.trigger)})
                     for sid, opts in shortcuts]
            answer = (request, self.args.bind_response, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
            if self.args.hold_bind:
                self.held.append(answer)
            else:
                GLib.idle_add(self.respond, *answer)
        elif method == "Close":
            self.record("Close", path)
            invocation.return_value(None)
        elif method == "Emit":
            # "Activated,Deactivated" sends both at once, as a quick tap does.
            signals, session, sid = params
            for signal in signals.split(","):
                self.serial += 1
                self.connection.emit_signal(None, DESKTOP, "org.freedesktop.portal.GlobalShortcuts", signal,
                                            GLib.Variant("(osta{sv})", (session, sid, self.serial, {})))
            invocation.return_value(None)
        elif method == "ReleaseBind":
            for answer in self.held:
                self.respond(*answer)
            self.held = []
            invocation.return_value(None)
        elif method == "Log":
            invocation.return_value(GLib.Variant("(s)", (json.dumps(self.log),)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-shortcuts", action="store_true")
    parser.add_argument("--no-registry", action="store_true")
    parser.add_argument("--version", type=int, default=1)
    parser.add_argument("--bind-response", type=int, default=0)
    parser.add_argument("--trigger", default="Ctrl+Alt+Space")
    parser.add_argument("--hold-bind", action="store_true")
    args = parser.parse_args()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(args, connection)
    portal.start()
    # The name comes last: once it is owned, everything is served.
    Gio.bus_own_name_on_connection(connection, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
