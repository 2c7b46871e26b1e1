#!/usr/bin/python3
# A stand-in for the engine program on a test bus: owns com.quorvane.Ime and
# answers from settings that the test changes through com.quorvane.Stub.
#   Set(key, value): "reply" (CommitFor/SetPreeditFor word, or "exit": the
#     stand-in ends without answering), "reply_delay_ms", "focus"
#     ("1|context|client|purpose", or "error": an error reply),
#     "focus_delay_ms", "activate" (word, or "never"), "status" (a GVariant
#     a{sv} text); "held" as "reply", "activate" or "focus_delay_ms" keeps
#     those calls unanswered until the key is set again (with "reply" and
#     "activate", they are answered with the new word)
#   Emit(member, gvariant text): sends a signal of com.quorvane.Ime1
#   Calls(): the engine calls received so far, "Method arg1 arg2" (a write's
#     serial left out)
#   Handover(pid file): starts another stand-in that takes the name over as
#     soon as it is free (writing its pid to the file), then exits 1
# Environment: STUB_START_DELAY_MS delays taking the name; STUB_TAKEOVER=1
# waits for the name instead of exiting 2 when it is taken.
import os
import subprocess
import sys

from gi.repository import Gio, GLib

ENGINE_XML = """
<node>
  <interface name="com.quorvane.Ime1">
    <method name="CommitFor"><arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="t"/><arg direction="out" type="s"/></method>
    <method name="SetPreeditFor"><arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="t"/><arg direction="out" type="s"/></method>
    <method name="WriteOutcome"><arg direction="in" type="t"/><arg direction="out" type="s"/></method>
    <method name="GetFocus"><arg direction="out" type="b"/><arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="u"/></method>
    <method name="GetStatus"><arg direction="out" type="a{sv}"/></method>
    <method name="Activate"><arg direction="out" type="s"/></method>
    <method name="Deactivate"><arg direction="out" type="s"/></method>
  </interface>
  <interface name="com.quorvane.Stub">
    <method name="Set"><arg direction="in" type="s"/><arg direction="in" type="s"/></method>
    <method name="Emit"><arg direction="in" type="s"/><arg direction="in" type="s"/></method>
    <method name="Calls"><arg direction="out" type="as"/></method>
    <method name="Handover"><arg direction="in" type="s"/></method>
  </interface>
</node>
"""

settings = {
    "reply": "ok",
    "reply_delay_ms": "0",
    "focus": "1|ctx-1|gtk3-im:stub|0",
    "focus_delay_ms": "0",
    "activate": "ok",
    "status": "{'active': <false>, 'previous_engine': <''>, 'pid': <uint32 0>}",
}
calls = []
held = {"reply": [], "activate": [], "focus_delay_ms": []}


def later(delay_ms, action):
    if int(delay_ms) <= 0:
        action()
    else:
        GLib.timeout_add(int(delay_ms), lambda: action() and False)


def answer_write(connection, invocation):
    if settings["reply"] == "exit":
        connection.flush_sync(None)
        os._exit(1)
    invocation.return_value(GLib.Variant("(s)", (settings["reply"],)))


def on_call(connection, sender, path, interface, method, params, invocation):
    if interface == "com.quorvane.Stub":
        if method == "Set":
            key, value = params.unpack()
            settings[key] = value
            invocation.return_value(None)
            if key in held and value != "held":
                answers, held[key] = held[key], []
                for answer in answers:
                    answer()
        elif method == "Emit":
            member, text = params.unpack()
            connection.emit_signal(None, "/com/quorvane/Ime", "com.quorvane.Ime1", member,
                                   GLib.Variant.parse(None, text, None, None))
            invocation.return_value(None)
        elif method == "Calls":
            invocation.return_value(GLib.Variant("(as)", (calls,)))
        elif method == "Handover":
            pid_file = params.unpack()[0]
            env = dict(os.environ, STUB_TAKEOVER="1")
            heir = subprocess.Popen([sys.executable, os.path.abspath(__file__)], env=env, start_new_session=True)
            with open(pid_file, "w") as out:
                out.write(str(heir.pid))
            invocation.return_value(None)
            GLib.timeout_add(200, lambda: os._exit(1))
        return
    args = params.unpack()
    if method in ("CommitFor", "SetPreeditFor"):
        args = args[:2]
    calls.append(" ".join([method] + [str(v) for v in args]))
    if method == "WriteOutcome":
        invocation.return_value(GLib.Variant("(s)", ("stale",)))
    elif method in ("CommitFor", "SetPreeditFor"):
        if settings["reply"] == "held":
            held["reply"].append(lambda: answer_write(connection, invocation))
        else:
            later(settings["reply_delay_ms"], lambda: answer_write(connection, invocation))
    elif method == "GetFocus":
        def answer():
            if settings["focus"] == "error":
                invocation.return_dbus_error("com.quorvane.Stub.Error.Failed", "no focus to tell")
                return
            has, context, client, purpose = settings["focus"].split("|")
            invocation.return_value(GLib.Variant("(bssu)", (has == "1", context, client, int(purpose))))
        if settings["focus_delay_ms"] == "held":
            held["focus_delay_ms"].append(answer)
        else:
            later(settings["focus_delay_ms"], answer)
    elif method == "GetStatus":
        status = GLib.Variant.parse(GLib.VariantType("a{sv}"), settings["status"], None, None)
        invocation.return_value(GLib.Variant.new_tuple(status))
    elif method in ("Activate", "Deactivate"):
        word = settings["activate"]
        if word == "held":
            held["activate"].append(lambda: invocation.return_value(GLib.Variant("(s)", (settings["activate"],))))
        elif word != "never":
            invocation.return_value(GLib.Variant("(s)", (word,)))


def main():
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(ENGINE_XML)
    connection.register_object("/com/quorvane/Ime", node.interfaces[0], on_call, None, None)
    connection.register_object("/com/quorvane/Stub", node.interfaces[1], on_call, None, None)
    delay = int(os.environ.get("STUB_START_DELAY_MS", "0"))
    if delay:
        GLib.usleep(delay * 1000)
    while True:
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "RequestName", GLib.Variant("(su)", ("com.quorvane.Ime", 4)),
                                     GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] == 1:
            break
        if os.environ.get("STUB_TAKEOVER") != "1":
            return 2
        GLib.usleep(10 * 1000)
    loop = GLib.MainLoop()

    def orphaned():
        # A stand-in left behind by a test that died ends by itself.
        if os.getppid() == 1 and os.environ.get("STUB_TAKEOVER") != "1":
            loop.quit()
            return False
        return True

    GLib.timeout_add(200, orphaned)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
