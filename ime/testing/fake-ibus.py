#!/usr/bin/python3
# A stand-in for ibus-daemon's bus service on a test bus: owns
# org.freedesktop.IBus and answers SetGlobalEngine. The folder given as the
# first argument holds the state the fake `ibus` command prints:
#   calls   one line per SetGlobalEngine, the name asked for
#   engine  what `ibus engine` prints; written from the name asked for once
#           the call count reaches SWITCH_AFTER (the second argument; 0: never)
# A third argument "error" answers every call with an error (it still switches).
import os
import sys

from gi.repository import Gio, GLib

XML = """
<node><interface name="org.freedesktop.IBus">
  <method name="SetGlobalEngine"><arg direction="in" type="s"/></method>
</interface></node>
"""


def main(folder, switch_after, answer_error):
    count = [0]

    def on_call(connection, sender, path, interface, method, params, invocation):
        name = params.unpack()[0]
        count[0] += 1
        with open(os.path.join(folder, "calls"), "a") as calls:
            calls.write(name + "\n")
        if switch_after and count[0] >= switch_after:
            with open(os.path.join(folder, "engine"), "w") as engine:
                engine.write(name + "\n")
        if answer_error:
            invocation.return_dbus_error("org.freedesktop.IBus.Error", "Cannot find engine")
        else:
            invocation.return_value(None)

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/IBus", node.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(connection, "org.freedesktop.IBus", Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "error")
