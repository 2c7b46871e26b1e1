#!/usr/bin/python3
# A GTK window with text fields for the input-method tests.
#
# Arguments: one "name:purpose" per field (purpose is the GTK input purpose
# number, 8 for PASSWORD, 10 for TERMINAL), after an optional "--prgname=NAME"
# that makes IBus see another program (its client name is "gtk3-im:NAME").
# Commands on standard input, one a line: "focus NAME", "clear NAME",
# "purpose NAME N" (a new input purpose for the field), "quit".
# Events on standard output, one a line:
#   ready XID             the window is mapped
#   focus NAME            a field got the keyboard focus
#   blur NAME             a field lost it, its input method told
#   text NAME "..."       the field's text changed (a JSON string, UTF-8 as is)
#   preedit NAME "..." T  the preedit shown in the field changed, at T
#                         (seconds of this process's monotonic clock)
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def emit(*parts):
    sys.stdout.write(" ".join(parts) + "\n")
    sys.stdout.flush()


def main(argv):
    if argv and argv[0].startswith("--prgname="):
        # Read by GTK's IBus module when each field's input context is made.
        GLib.set_prgname(argv.pop(0).partition("=")[2])
    window = Gtk.Window(title="quorvane-ime-test")
    window.set_default_size(400, 60 * max(1, len(argv)))
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    fields = {}
    for spec in argv:
        name, _, purpose = spec.partition(":")
        entry = Gtk.Entry()
        entry.set_input_purpose(Gtk.InputPurpose(int(purpose or "0")))
        entry.connect("changed", lambda e, n=name: emit("text", n, json.dumps(e.get_text(), ensure_ascii=False)))
        entry.connect("preedit-changed", lambda e, p, n=name: emit("preedit", n, json.dumps(p, ensure_ascii=False), "%.4f" % time.monotonic()))
        entry.connect("focus-in-event", lambda e, ev, n=name: emit("focus", n) or False)
        # After the entry's own handler, which tells the input method.
        entry.connect_after("focus-out-event", lambda e, ev, n=name: emit("blur", n) or False)
        box.add(entry)
        fields[name] = entry
    window.add(box)
    window.connect("destroy", Gtk.main_quit)

    def mapped(*_):
        emit("ready", str(window.get_window().get_xid()))
        return False

    window.connect("map-event", mapped)

    def on_command(channel, condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        verb, _, name = line.strip().partition(" ")
        name, _, argument = name.partition(" ")
        if verb == "quit":
            Gtk.main_quit()
            return False
        if verb == "focus" and name in fields:
            fields[name].grab_focus()
        elif verb == "clear" and name in fields:
            fields[name].set_text("")
        elif verb == "purpose" and name in fields:
            fields[name].set_input_purpose(Gtk.InputPurpose(int(argument)))
        return True

    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1:])
