#!/usr/bin/python3
# Quorvane's IBus input-method engine.
#
# Started by Quorvane's supervisor as `python3 -I quorvane-ibus-engine.py [--verbose]`.
# It registers an IBus engine at run time, follows the focused input context and
# serves com.quorvane.Ime on the session bus so that Quorvane can type into the
# focused field. Only connections of the process that started it are answered,
# and its signals go to those connections alone.
#
# When its parent dies without a word (a crash, SIGKILL) it leaves a helper,
# `--give-back ENGINE CONNECTION ADDRESS`, that gives the user's engine back
# once IBus has dropped the engine's component. The helper is this program's
# text, read at start and handed to the interpreter with -c: the file may be
# gone with the parent (an AppImage's mount). It writes a failure to the
# file QUORVANE_IME_LOG_FILE names as well, the program's log, since nobody
# reads the engine's output any more.
# A restarted engine learns the user's engine from QUORVANE_IME_USER_ENGINE,
# which the supervisor sets, since IBus forgets it when an engine of ours is
# killed; while no dictation wants ours, it makes it the global engine again.
#
# Exit codes: 0 normal end (SIGTERM, parent gone), 1 other failure, 2 another
# process owns com.quorvane.Ime, 3 IBus not reachable, 4 IBus went away under
# us, 5 the GObject bindings for IBus are missing.
#
# Nothing dictated (commits, preedit) is ever written to the error output: that
# output ends up in Quorvane's log.

import os
import signal
import subprocess
import sys
import time

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_NAME_TAKEN = 2
EXIT_NO_IBUS = 3
EXIT_IBUS_RESTARTED = 4
EXIT_NO_BINDINGS = 5

VERSION = "0.1.9"
BUS_NAME = "com.quorvane.Ime"
OBJECT_PATH = "/com/quorvane/Ime"
INTERFACE = "com.quorvane.Ime1"
ENGINE_NAME = "quorvane"
COMPONENT_NAME = "com.quorvane.Ime.Engine"

# IBus creates its fake context (the stand-in when no field has the focus)
# before any client connects, so it is always the first one.
FAKE_CONTEXT_PATH = "/org/freedesktop/IBus/InputContext_1"

PURPOSE_PASSWORD = 8
PURPOSE_PIN = 9

# The reply to a write whose serial is not above the last one handled: a
# repeat, or a write its sender has given up on (WriteOutcome). Never typed.
STALE = "stale"
# How many recent writes' replies WriteOutcome can still tell.
KEPT_REPLIES = 64

# How long Activate waits for IBus to hand the new engine instance a context.
ENABLE_WAIT_MS = 1000
# How long a stop request waits for our requests to IBus to be answered (the
# supervisor kills after 3 s).
LEAVE_WAIT_MS = 2000
# How long writes and GetFocus wait for the purpose of a newly focused context;
# past that the field counts as one that refuses text.
SETTLE_WAIT_MS = 500
# A key grab, such as each repeated press of a held shortcut, takes IBus's
# focus for a moment: out of the field, into IBus's fake context and straight
# back, in a few ms or, on a busy machine, tens of them. Leaving a field
# counts once it has lasted this long; writes wait.
FOCUS_OUT_GRACE_MS = 200
PARENT_POLL_MS = 250
# Giving the user's engine back after the parent died: how long IBus may take
# to drop our component, and the read-backs of the switch.
COMPONENT_GONE_WAIT_S = 5.0
RESTORE_ATTEMPTS = 5
RESTORE_SETTLE_S = 0.15
USER_ENGINE_VARIABLE = "QUORVANE_IME_USER_ENGINE"
LOG_FILE_VARIABLE = "QUORVANE_IME_LOG_FILE"
LOG_TARGET = "quorvane_ime::engine"

INTROSPECTION = """
<node>
  <interface name="com.quorvane.Ime1">
    <method name="CommitFor">
      <arg direction="in" type="s" name="context_id"/>
      <arg direction="in" type="s" name="text"/>
      <arg direction="in" type="t" name="serial"/>
      <arg direction="out" type="s" name="reply"/>
    </method>
    <method name="SetPreeditFor">
      <arg direction="in" type="s" name="context_id"/>
      <arg direction="in" type="s" name="text"/>
      <arg direction="in" type="t" name="serial"/>
      <arg direction="out" type="s" name="reply"/>
    </method>
    <method name="WriteOutcome">
      <arg direction="in" type="t" name="serial"/>
      <arg direction="out" type="s" name="reply"/>
    </method>
    <method name="GetFocus">
      <arg direction="out" type="b" name="has_text_focus"/>
      <arg direction="out" type="s" name="context_id"/>
      <arg direction="out" type="s" name="client"/>
      <arg direction="out" type="u" name="purpose"/>
    </method>
    <method name="GetStatus">
      <arg direction="out" type="a{sv}" name="status"/>
    </method>
    <method name="Activate">
      <arg direction="out" type="s" name="reply"/>
    </method>
    <method name="Deactivate">
      <arg direction="out" type="s" name="reply"/>
    </method>
    <signal name="FocusChanged">
      <arg type="b" name="has_text_focus"/>
      <arg type="s" name="context_id"/>
      <arg type="s" name="client"/>
      <arg type="u" name="purpose"/>
    </signal>
    <signal name="ActiveChanged">
      <arg type="b" name="active"/>
      <arg type="s" name="global_engine"/>
    </signal>
    <signal name="PreeditWithdrawn">
      <arg type="s" name="context_id"/>
      <arg type="s" name="reason"/>
      <arg type="s" name="client"/>
    </signal>
  </interface>
</node>
"""

VERBOSE = False
UNREF = None  # g_object_unref, for drop_handed_reference


def log(message):
    """One line on the error output. Never pass dictated text here."""
    try:
        sys.stderr.write(message + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def debug(message):
    if VERBOSE:
        log(message)


def log_to_file(message):
    """One warning line in the program's log, as the program writes them."""
    path = os.environ.get(LOG_FILE_VARIABLE, "")
    if not path:
        return
    now = time.time()
    stamp = time.strftime("%H:%M:%S", time.gmtime(now)) + ".%03d" % (int(now * 1000) % 1000)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, ("%s WARN  %s: %s\n" % (stamp, LOG_TARGET, message)).encode("utf-8", "replace"))
        finally:
            os.close(fd)
    except OSError:
        pass


def give_back_failed(message):
    log(message)
    log_to_file(message)


def parse_args(argv):
    global VERBOSE
    for arg in argv:
        if arg == "--verbose":
            VERBOSE = True
        else:
            log("unknown argument: %s" % arg)
            return False
    return True


def ask_for_parent_death_signal():
    """SIGHUP when the thread that started us ends (Linux); polling covers the rest.
    SIGTERM stays the supervisor's request to stop."""
    try:
        import ctypes
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGHUP, 0, 0, 0)
    except (ImportError, OSError, AttributeError):
        pass


def give_back(engine, gone_connection, address):
    """Makes `engine` IBus's global engine again once `gone_connection` (the
    engine's, whose component IBus drops with it) has left, unless the user
    chose another engine meanwhile. Read back, since IBus may switch late."""
    import gi
    gi.require_version("IBus", "1.0")
    from gi.repository import GLib, Gio
    try:
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    except GLib.Error as error:
        give_back_failed("cannot give %s back: %s" % (engine, error.message))
        return EXIT_FAILURE
    ibus = IBusDaemon(GLib, bus)
    deadline = time.monotonic() + COMPONENT_GONE_WAIT_S
    while ibus.has_owner(gone_connection) and time.monotonic() < deadline:
        time.sleep(0.02)
    if ibus.global_engine() not in ("", ENGINE_NAME):
        return EXIT_OK
    for _ in range(RESTORE_ATTEMPTS):
        ibus.set_global_engine(engine)
        time.sleep(RESTORE_SETTLE_S)
        if ibus.global_engine() == engine:
            return EXIT_OK
    give_back_failed("could not give %s back: IBus keeps %s" % (engine, ibus.global_engine() or "no engine"))
    return EXIT_FAILURE


def own_text():
    """This program's text, for the give-back run, which may find the file gone."""
    try:
        with open(os.path.abspath(__file__), encoding="utf-8") as source:
            return source.read()
    except (OSError, UnicodeDecodeError, NameError):
        return None


def main(argv):
    if argv[:1] == ["--give-back"] and len(argv) == 4:
        try:
            return give_back(*argv[1:])
        except Exception as error:  # noqa: BLE001 - whatever it is, the user hears of it
            give_back_failed("cannot give %s back: %s" % (argv[1], error))
            return EXIT_FAILURE
    if not parse_args(argv):
        return EXIT_FAILURE
    parent = os.getppid()
    ask_for_parent_death_signal()
    if parent <= 1 or os.getppid() != parent:
        return EXIT_OK
    try:
        import gi
        gi.require_version("IBus", "1.0")
        from gi.repository import GLib, Gio, IBus  # noqa: F401
    except (ImportError, ValueError) as error:
        log("the GObject bindings for IBus are missing: %s" % error)
        return EXIT_NO_BINDINGS
    return Service(GLib, Gio, IBus, parent, own_text()).run()


def drop_handed_reference(invocation):
    """GDBus hands a method handler a reference of the invocation, which an
    answer would consume; the bindings answer with a reference of their own
    and never give that one back, so every call stayed in memory with its
    message (about 2 KB a call, 27 KB a dictation). Four references at entry
    are that one, the bindings' wrapper, the closure's argument and GDBus's
    dispatch: the handed one is let go here, the wrapper keeps the invocation
    until it is answered."""
    global UNREF
    if invocation.__grefcount__ < 4:
        return
    try:
        if UNREF is None:
            import ctypes
            gobject = ctypes.CDLL("libgobject-2.0.so.0")
            gobject.g_object_unref.argtypes = [ctypes.c_void_p]
            pointer = ctypes.pythonapi.PyCapsule_GetPointer
            pointer.restype = ctypes.c_void_p
            pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
            UNREF = lambda capsule: gobject.g_object_unref(pointer(capsule, None))  # noqa: E731
        UNREF(invocation.__gpointer__)
    except (ImportError, OSError, AttributeError, ValueError):
        pass


class Focus:
    """The focused input context as Quorvane sees it."""

    def __init__(self, context_id="", client="", purpose=0, has_text_focus=False):
        self.context_id = context_id
        self.client = client
        self.purpose = purpose
        self.has_text_focus = has_text_focus

    def key(self):
        return (self.has_text_focus, self.context_id, self.client, self.purpose)

    def refuses_text(self):
        return self.purpose in (PURPOSE_PASSWORD, PURPOSE_PIN)


class IBusDaemon:
    """The few calls made to ibus-daemon on a plain connection."""

    def __init__(self, GLib, connection):
        self.GLib = GLib
        self.connection = connection

    def call(self, path, interface, method, params, reply_type):
        try:
            return self.connection.call_sync(
                "org.freedesktop.IBus", path, interface, method, params,
                self.GLib.VariantType.new(reply_type) if reply_type else None, 0, 2000, None)
        except self.GLib.Error:
            return None

    def has_owner(self, name):
        reply = self.call("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          self.GLib.Variant("(s)", (name,)), "(b)")
        return reply is not None and reply.unpack()[0]

    def global_engine(self):
        """The global engine's name; "" when there is none."""
        reply = self.call("/org/freedesktop/IBus", "org.freedesktop.DBus.Properties", "Get",
                          self.GLib.Variant("(ss)", ("org.freedesktop.IBus", "GlobalEngine")), "(v)")
        if reply is None:
            return ""
        # A serialised engine description: type name, attachments, then the name.
        desc = reply.get_child_value(0).get_variant()
        if desc.get_type_string().startswith("v"):
            desc = desc.get_variant()
        return desc.get_child_value(2).get_string() if desc.n_children() > 2 else ""

    def set_global_engine(self, name):
        self.call("/org/freedesktop/IBus", "org.freedesktop.IBus", "SetGlobalEngine",
                  self.GLib.Variant("(s)", (name,)), None)


class Service:
    def __init__(self, GLib, Gio, IBus, parent, text=None):
        self.GLib = GLib
        self.text = text  # this program, for the give-back run
        self.Gio = Gio
        self.IBus = IBus
        self.parent = parent
        self.loop = GLib.MainLoop()
        self.exit_code = EXIT_OK
        self.leaving = False
        self.session = None
        self.bus = None
        # The GUID of the ibus-daemon this process reads the focus through; a
        # new daemon numbers its contexts afresh.
        self.ibus_daemon = ""
        self.factory = None
        self.engine = None  # the live IBus engine instance, while IBus gives us one
        self.engine_enabled = False
        self.engine_serial = 0
        self.engine_class = None
        # Connections of our parent (answered, and the only receivers of our signals),
        # connections known not to be, and calls waiting for that check.
        self.trusted = set()
        self.refused = set()
        self.waiting = {}
        # Focus, and the client names of contexts across engine instances.
        self.focus = Focus()
        self.clients = {}
        # IBus sends an instance the content type only when it differs from the
        # last one it sent that instance, right after the focus-in. So after a
        # focus-in the purpose is known only once a round trip to IBus has come
        # back; until then writes and GetFocus wait (`unsettled_calls`).
        self.instance_purpose = 0
        self.focus_serial = 0
        self.settling = None  # serial of the focus-in still waiting for its round trip
        self.focus_in_context = None  # context of the last focus-in, once known
        self.unsettled_calls = []
        self.settle_timer = 0
        self.out_timer = 0  # a focus-out still within its grace
        self.out_fake = None  # the fake context's focus-in seen meanwhile
        self.away_purpose = None  # the content type IBus sent meanwhile, not the field's
        self.preedit_context = None  # context that shows our preedit, if any
        self.preedit = ""
        self.preedit_cleared = False  # a moment away took it from the field
        # Writes carry increasing serials: one that is not above `write_serial`
        # is refused, so a late or repeated write is never carried out, and the
        # sender can learn what became of one it got no answer for.
        self.write_serial = 0
        self.write_replies = {}
        # Activation.
        self.wanted_active = False
        self.global_engine = ""
        # The user's engine, given back at quit: the last global engine that was
        # not ours (IBus clears the global engine when our component leaves).
        self.previous_engine = ""
        self.note_previous_engine(os.environ.get(USER_ENGINE_VARIABLE, ""))
        self.activations = []  # invocations waiting for the engine instance
        self.deactivations = []  # invocations waiting for the switch back
        self.switches = 0  # SetGlobalEngine requests under way
        # IBus gives the first instance of an engine process its first focus
        # without the field's id and client name; that instance is replaced
        # once, while an activation waits (`replace_nameless_instance`).
        self.replaced_nameless = False
        self.replacing = False
        # Our requests to IBus still unanswered: we leave only once none is,
        # since IBus has crashed when an engine left in the middle of a switch.
        self.ibus_requests = 0
        self.activation_timer = 0
        self.last_active_signal = None
        # Once the parent's connections and IBus's global engine are known, the
        # parent hears our state.
        self.start_steps = {"connections", "global engine"}

    # ---- start and end ----------------------------------------------------

    def run(self):
        GLib, Gio, IBus = self.GLib, self.Gio, self.IBus
        try:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
            self.session = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
        except GLib.Error as error:
            log("cannot connect to the session bus: %s" % error.message)
            return EXIT_FAILURE
        self.session.set_exit_on_close(False)
        self.session.connect("closed", self.on_session_closed)

        IBus.init()
        self.bus = IBus.Bus()
        if not self.bus.is_connected():
            log("cannot connect to IBus")
            return EXIT_NO_IBUS
        self.bus.connect("disconnected", self.on_ibus_disconnected)
        self.ibus_daemon = self.bus.get_connection().get_guid() or ""

        node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
        try:
            self.session.register_object(OBJECT_PATH, node.interfaces[0], self.on_method_call, None, None)
        except GLib.Error as error:
            log("cannot register %s: %s" % (OBJECT_PATH, error.message))
            return EXIT_FAILURE
        if not self.own_name():
            return self.exit_code

        self.session.signal_subscribe(
            "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self.on_name_owner_changed)
        self.find_parent_connections()

        if not self.register_engine():
            return EXIT_FAILURE if self.bus.is_connected() else EXIT_IBUS_RESTARTED

        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, self.on_terminate)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, self.on_terminate)
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGHUP, self.leave_orphaned)
        GLib.timeout_add(PARENT_POLL_MS, self.check_parent)
        debug("engine %s ready (pid %d, parent %d)" % (VERSION, os.getpid(), self.parent))
        self.loop.run()
        return self.exit_code

    def own_name(self):
        GLib = self.GLib
        try:
            reply = self.session.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)),  # DBUS_NAME_FLAG_DO_NOT_QUEUE
                GLib.VariantType.new("(u)"), self.Gio.DBusCallFlags.NONE, -1, None)
        except GLib.Error as error:
            log("cannot own %s: %s" % (BUS_NAME, error.message))
            self.exit_code = EXIT_FAILURE
            return False
        code = reply.unpack()[0]
        if code in (1, 4):  # primary owner, already owner
            return True
        log("%s is owned by another process" % BUS_NAME)
        self.exit_code = EXIT_NAME_TAKEN
        return False

    def register_engine(self):
        IBus = self.IBus
        service = self

        class QuorvaneEngine(IBus.Engine):
            __gtype_name__ = "QuorvaneEngine"

            def do_process_key_event(self, keyval, keycode, state):
                return False  # typing goes through untouched

            def do_focus_in(self):
                service.on_focus_in(self, None, None)

            def do_focus_in_id(self, object_path, client):
                service.on_focus_in(self, object_path, client)

            def do_focus_out(self):
                service.on_focus_out(self, None)

            def do_focus_out_id(self, object_path):
                service.on_focus_out(self, object_path)

            def do_set_content_type(self, purpose, hints):
                service.on_content_type(self, purpose)

            def do_enable(self):
                service.on_enable(self)

            def do_disable(self):
                service.on_disable(self)

            def do_destroy(self):
                service.on_destroy(self)
                IBus.Engine.do_destroy(self)

        self.engine_class = QuorvaneEngine
        self.factory = IBus.Factory.new(self.bus.get_connection())
        self.factory.connect("create-engine", self.on_create_engine)
        component = IBus.Component(
            name=COMPONENT_NAME, description="Quorvane dictation", version=VERSION,
            license="proprietary", author="Quorvane", homepage="", command_line="",
            textdomain="quorvane")
        component.add_engine(IBus.EngineDesc(
            name=ENGINE_NAME, longname="Quorvane dictation", description="Types dictated text",
            language="other", license="proprietary", author="Quorvane", icon="",
            layout="default", rank=0))
        if not self.bus.register_component(component):
            log("IBus refused the engine component")
            return False
        self.bus.set_watch_ibus_signal(True)
        self.bus.connect("global-engine-changed", self.on_global_engine_changed)
        self.ask_ibus(lambda done: self.bus.get_global_engine_async(-1, None, done), self.on_initial_global_engine)
        return True

    def quit(self, code):
        self.exit_code = code
        self.loop.quit()

    def on_terminate(self):
        debug("terminated")
        self.leave()
        return False

    def leave(self):
        """Ends with EXIT_OK once no request to IBus is out, or LEAVE_WAIT_MS on.
        One more request goes out first: IBus answers it only once it has
        taken up an instance handed to it just before, which takes calls we
        must answer; ibus-daemon crashes on an instance whose engine went
        meanwhile. No instance is handed out from now on."""
        if self.leaving:
            return
        self.leaving = True
        if self.activations:
            self.finish_activations("the engine is stopping")
        self.exit_code = EXIT_OK
        self.ask_ibus(lambda done: self.bus.get_global_engine_async(-1, None, done),
                      lambda bus, result: self.read_global_engine(bus, result, None))
        debug("waiting for %d IBus requests" % self.ibus_requests)
        self.GLib.timeout_add(LEAVE_WAIT_MS, self.loop.quit)

    def ask_ibus(self, start, finish):
        """Starts one request to IBus: start(callback), counted until answered."""
        self.ibus_requests += 1

        def answered(bus, result):
            self.ibus_requests -= 1
            finish(bus, result)
            if self.leaving and not self.ibus_requests:
                self.loop.quit()

        start(answered)

    def on_session_closed(self, connection, remote_peer_vanished, error):
        log("the session bus connection closed")
        self.quit(EXIT_FAILURE)

    def on_ibus_disconnected(self, bus):
        log("IBus went away")
        self.quit(EXIT_IBUS_RESTARTED)

    def check_parent(self):
        if os.getppid() == self.parent:
            return True
        return self.leave_orphaned()

    def leave_orphaned(self):
        if not self.leaving:
            debug("parent %d is gone" % self.parent)
            self.hand_over_user_engine()
            self.leave()
        return False

    def hand_over_user_engine(self):
        """Our parent can no longer give the user's engine back. IBus clears the
        global engine when our component leaves with us, so a helper process
        of this script switches it back once our IBus connection is gone."""
        connection = self.bus.get_connection()
        if not self.previous_engine or connection is None:
            return
        if self.text is None:
            give_back_failed("cannot give %s back: the engine program could not be read" % self.previous_engine)
            return
        try:
            subprocess.Popen(
                [sys.executable, "-I", "-c", self.text, "--give-back", self.previous_engine,
                 connection.get_unique_name(), self.IBus.get_address() or ""],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        except OSError as error:
            give_back_failed("cannot give %s back: %s" % (self.previous_engine, error))

    # ---- who may talk to us -------------------------------------------------

    def find_parent_connections(self):
        """Connections the parent opened before we started get our signals too."""
        GLib = self.GLib

        def on_names(connection, result):
            try:
                names = connection.call_finish(result).unpack()[0]
            except GLib.Error:
                names = []
            names = [n for n in names if n.startswith(":") and n != connection.get_unique_name()]
            waiting = [len(names)]

            def looked_up(name, pid):
                self.note_parent(name, pid)
                waiting[0] -= 1
                if waiting[0] == 0:
                    self.start_step_done("connections")

            for name in names:
                self.lookup_pid(name, lambda pid, name=name: looked_up(name, pid))
            if not names:
                self.start_step_done("connections")

        self.session.call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
            None, GLib.VariantType.new("(as)"), self.Gio.DBusCallFlags.NONE, -1, None, on_names)

    def lookup_pid(self, name, done):
        GLib = self.GLib

        def on_reply(connection, result):
            try:
                pid = connection.call_finish(result).unpack()[0]
            except GLib.Error:
                pid = None
            done(pid)

        self.session.call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
            GLib.VariantType.new("(u)"), self.Gio.DBusCallFlags.NONE, -1, None, on_reply)

    def note_parent(self, name, pid):
        if pid == self.parent and name not in self.trusted:
            self.trusted.add(name)
            debug("answering %s (parent)" % name)

    def note_pid(self, name, pid):
        if name in self.trusted or name in self.refused:
            return
        if pid == self.parent:
            self.trusted.add(name)
            debug("answering %s (parent)" % name)
        elif pid is not None:
            self.refused.add(name)
            log("refusing calls from %s (pid %d): not the process that started the engine" % (name, pid))
        else:
            self.refused.add(name)
            log("refusing calls from %s: its process is unknown" % name)

    def on_name_owner_changed(self, connection, sender, path, interface, signal_name, params):
        name, old_owner, new_owner = params.unpack()
        if name.startswith(":") and not new_owner:
            self.trusted.discard(name)
            self.refused.discard(name)

    def on_method_call(self, connection, sender, object_path, interface, method, params, invocation):
        drop_handed_reference(invocation)
        if sender in self.trusted:
            self.dispatch(method, params, invocation)
        elif sender in self.refused:
            self.refuse(invocation)
        elif sender in self.waiting:
            self.waiting[sender].append((method, params, invocation))
        else:
            self.waiting[sender] = [(method, params, invocation)]

            def checked(pid):
                self.note_pid(sender, pid)
                calls = self.waiting.pop(sender, [])
                for method, params, invocation in calls:
                    if sender in self.trusted:
                        self.dispatch(method, params, invocation)
                    else:
                        self.refuse(invocation)

            self.lookup_pid(sender, checked)

    def refuse(self, invocation):
        invocation.return_dbus_error(
            "org.freedesktop.DBus.Error.AccessDenied",
            "%s answers only the process that started it" % BUS_NAME)

    def emit(self, name, signature, values):
        params = self.GLib.Variant(signature, values)
        for destination in list(self.trusted):
            try:
                self.session.emit_signal(destination, OBJECT_PATH, INTERFACE, name, params)
            except self.GLib.Error:
                pass

    # ---- methods -------------------------------------------------------------

    def dispatch(self, method, params, invocation):
        GLib = self.GLib
        if self.unsettled() and method in ("CommitFor", "SetPreeditFor", "GetFocus"):
            self.unsettled_calls.append((method, params, invocation))
            if not self.settle_timer:
                self.settle_timer = GLib.timeout_add(SETTLE_WAIT_MS, self.settle_waited)
            return
        if method in ("CommitFor", "SetPreeditFor"):
            context_id, text, serial = params.unpack()
            write = self.commit if method == "CommitFor" else self.set_preedit
            self.answer_write(invocation, serial, lambda: write(context_id, text))
        elif method == "WriteOutcome":
            self.reply_word(invocation, self.write_outcome(params.unpack()[0]))
        elif method == "GetFocus":
            invocation.return_value(GLib.Variant("(bssu)", self.focus.key()))
        elif method == "GetStatus":
            invocation.return_value(GLib.Variant("(a{sv})", (self.status(),)))
        elif method == "Activate":
            self.activate(invocation)
        elif method == "Deactivate":
            self.deactivate(invocation)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def answer_write(self, invocation, serial, write):
        """Carries out a write once: only when its serial is above every one seen."""
        if serial <= self.write_serial:
            debug("write %d refused: stale" % serial)
            self.reply_word(invocation, STALE)
            return
        self.write_serial = serial
        reply = write()
        self.write_replies[serial] = reply
        while len(self.write_replies) > KEPT_REPLIES:
            del self.write_replies[min(self.write_replies)]
        self.reply_word(invocation, reply)

    def write_outcome(self, serial):
        """What became of a write: its reply, or STALE when it was not carried
        out; from now on it never will be."""
        if serial in self.write_replies:
            return self.write_replies[serial]
        self.write_serial = max(self.write_serial, serial)
        return STALE

    def write_check(self, context_id):
        if not self.is_active():
            return "not-active"
        if not self.focus.has_text_focus:
            return "no-focus"
        if context_id != self.focus.context_id:
            return "focus-changed"
        if self.focus.refuses_text():
            return "refused-password"
        return None

    def commit(self, context_id, text):
        refusal = self.write_check(context_id)
        if refusal:
            debug("commit refused: %s" % refusal)
            return refusal
        if self.preedit:
            # The preview showed words before these were typed: it is out of
            # date now, and never stays over the text it previewed.
            self.show_preedit("")
        self.engine.commit_text(self.IBus.Text.new_from_string(text))
        debug("committed %d chars to %s" % (len(text), self.focus.client or "?"))
        return "ok"

    def set_preedit(self, context_id, text):
        refusal = self.write_check(context_id)
        if refusal:
            debug("preedit refused: %s" % refusal)
            return refusal
        self.show_preedit(text)
        return "ok"

    def show_preedit(self, text):
        IBus = self.IBus
        visible = bool(text)
        self.engine.update_preedit_text_with_mode(
            IBus.Text.new_from_string(text), len(text), visible, IBus.PreeditFocusMode.CLEAR)
        self.preedit = text
        self.preedit_context = self.focus.context_id if visible else None
        self.preedit_cleared = False

    def withdraw_preedit(self, reason):
        """Forgets the preedit of a context we no longer write to."""
        if self.preedit_context is None:
            return
        context_id, client = self.preedit_context, self.clients.get(self.preedit_context, "")
        if self.engine is not None and self.engine_enabled:
            self.engine.hide_preedit_text()
        self.preedit = ""
        self.preedit_context = None
        self.preedit_cleared = False
        debug("preedit withdrawn from %s (%s)" % (client or "?", reason))
        self.emit("PreeditWithdrawn", "(sss)", (context_id, reason, client))

    def status(self):
        V = self.GLib.Variant
        return {
            "active": V("b", self.is_active()),
            "global_engine": V("s", self.global_engine),
            "previous_engine": V("s", self.previous_engine),
            "has_text_focus": V("b", self.focus.has_text_focus),
            "context_id": V("s", self.focus.context_id),
            "client": V("s", self.focus.client),
            "purpose": V("u", self.focus.purpose),
            "preedit": V("s", self.preedit),
            "engine_version": V("s", VERSION),
            "ibus_version": V("s", "%d.%d.%d" % (
                self.IBus.MAJOR_VERSION, self.IBus.MINOR_VERSION, self.IBus.MICRO_VERSION)),
            "pid": V("u", os.getpid()),
            "ibus_daemon": V("s", self.ibus_daemon),
        }

    # ---- activation ----------------------------------------------------------

    def is_active(self):
        return self.wanted_active and self.engine is not None and self.engine_enabled

    def activate(self, invocation):
        GLib = self.GLib
        if self.leaving:
            self.reply_word(invocation, "the engine is stopping")
            return
        self.wanted_active = True
        if self.is_active():
            self.reply_word(invocation, "ok")
            self.signal_active()
            return
        self.activations.append(invocation)
        if len(self.activations) > 1 or self.replacing:
            return  # one switch serves every waiting caller

        def switched(bus, result):
            try:
                bus.set_global_engine_async_finish(result)
            except GLib.Error as error:
                self.finish_activations("SetGlobalEngine failed: %s" % error.message)
                return
            if self.activations:
                self.wait_for_enable()

        def current(bus, result):
            name = self.read_global_engine(bus, result, "")
            self.note_previous_engine(name)
            if not self.activations or self.leaving:
                return  # a Deactivate or the stop answered them meanwhile
            if name == ENGINE_NAME and self.engine is not None:
                self.wait_for_enable()
                return
            # Also when IBus still names us but our instance is gone (a restarted
            # engine): setting it again makes IBus create one.
            self.switch_global_engine(ENGINE_NAME, switched)

        self.ask_ibus(lambda done: self.bus.get_global_engine_async(-1, None, done), current)

    def switch_global_engine(self, name, finish):
        """SetGlobalEngine; a Deactivate that came meanwhile switches back after it."""
        self.switches += 1

        def switched(bus, result):
            self.switches -= 1
            finish(bus, result)
            if self.deactivations and not self.switches:
                self.switch_back()

        self.ask_ibus(lambda done: self.bus.set_global_engine_async(name, -1, None, done), switched)

    def wait_for_enable(self):
        if self.is_active() and not self.unsettled():
            self.finish_activations("ok")
        elif not self.activation_timer:
            # IBus hands the new instance a context a moment later.
            self.activation_timer = self.GLib.timeout_add(ENABLE_WAIT_MS, self.activation_waited)

    def activation_waited(self):
        if self.replacing:
            return True  # the replacement's end answers
        self.activation_timer = 0
        self.finish_activations("ok" if self.is_active() else "IBus did not enable the engine")
        return False

    def finish_activations(self, word):
        if self.activation_timer:
            self.GLib.source_remove(self.activation_timer)
            self.activation_timer = 0
        waiting, self.activations = self.activations, []
        for invocation in waiting:
            self.reply_word(invocation, word)
        debug("activate: %s" % word)
        self.signal_active()

    def deactivate(self, invocation):
        self.wanted_active = False
        self.withdraw_preedit("deactivated")
        if self.activations:
            self.finish_activations("deactivated")
        self.deactivations.append(invocation)
        if len(self.deactivations) == 1 and not self.switches:
            self.switch_back()

    def switch_back(self, unset_too=False):
        """Gives the global engine back to the user's, when it is still ours
        (or, with `unset_too`, when there is none)."""
        GLib = self.GLib

        def switched(bus, result):
            try:
                bus.set_global_engine_async_finish(result)
                word = "ok"
            except GLib.Error as error:
                word = "SetGlobalEngine failed: %s" % error.message
            self.finish_deactivations(word)

        def current(bus, result):
            name = self.read_global_engine(bus, result, self.global_engine)
            ours = name == ENGINE_NAME or (unset_too and not name)
            if not ours or not self.previous_engine or self.wanted_active:
                self.finish_deactivations("ok")
            else:
                self.switch_global_engine(self.previous_engine, switched)

        self.ask_ibus(lambda done: self.bus.get_global_engine_async(-1, None, done), current)

    def finish_deactivations(self, word):
        waiting, self.deactivations = self.deactivations, []
        for invocation in waiting:
            self.reply_word(invocation, word)
        debug("deactivate: %s" % word)
        self.signal_active()

    def reply_word(self, invocation, word):
        invocation.return_value(self.GLib.Variant("(s)", (word,)))

    def signal_active(self):
        if self.replacing:
            return  # active again in a moment
        state = (self.is_active(), self.global_engine)
        if state != self.last_active_signal:
            self.last_active_signal = state
            debug("active=%s (global engine %s)" % state)
            self.emit("ActiveChanged", "(bs)", state)

    def read_global_engine(self, bus, result, fallback):
        """The engine name of a GetGlobalEngine answer, "" for none; `fallback`
        when IBus failed."""
        try:
            desc = bus.get_global_engine_async_finish(result)
        except self.GLib.Error as error:
            # IBus answers an error when there is no global engine at all.
            return "" if "No global engine" in (error.message or "") else fallback
        return desc.get_name() if desc is not None else ""

    def on_initial_global_engine(self, bus, result):
        name = self.read_global_engine(bus, result, None)
        if name is not None:
            self.note_global_engine(name)
            if name in ("", ENGINE_NAME) and not self.wanted_active:
                # An engine of ours was killed and IBus dropped the user's
                # engine with it: nothing wants ours now, so theirs is back.
                self.switch_back(unset_too=True)
        self.start_step_done("global engine")

    def note_global_engine(self, name):
        self.global_engine = name
        self.note_previous_engine(name)

    def note_previous_engine(self, name):
        """The user's engine is the one to give back, never ours."""
        if name and name != ENGINE_NAME:
            self.previous_engine = name

    def start_step_done(self, step):
        self.start_steps.discard(step)
        if not self.start_steps:
            self.signal_active()

    def on_global_engine_changed(self, bus, name):
        self.note_global_engine(name or "")
        self.signal_active()

    def answer_unsettled(self):
        if self.settle_timer:
            self.GLib.source_remove(self.settle_timer)
            self.settle_timer = 0
        calls, self.unsettled_calls = self.unsettled_calls, []
        for method, params, invocation in calls:
            self.dispatch(method, params, invocation)

    def unsettled(self):
        """A focus-in waits for its round trip, a focus-out for its grace, or
        the instance is being replaced."""
        return self.settling is not None or bool(self.out_timer) or self.replacing

    def settle_waited(self):
        """The focus is still unknown: nothing may be typed, and no field is
        named, least of all as a password field, which its purpose alone says."""
        self.settle_timer = 0
        calls, self.unsettled_calls = self.unsettled_calls, []
        debug("the focused field is unknown after %d ms" % SETTLE_WAIT_MS)
        for method, params, invocation in calls:
            if method == "GetFocus":
                invocation.return_value(self.GLib.Variant("(bssu)", Focus().key()))
            else:
                self.answer_write(invocation, params.unpack()[2], lambda: "no-focus")
        return False

    # ---- the IBus engine instance -------------------------------------------

    def on_create_engine(self, factory, name):
        if name != ENGINE_NAME or self.leaving:
            return None
        self.engine_serial += 1
        engine = self.engine_class(
            engine_name=name,
            object_path="/org/freedesktop/IBus/Engine/Quorvane/%d" % self.engine_serial,
            connection=self.bus.get_connection(),
            has_focus_id=True)
        self.engine = engine
        self.engine_enabled = False
        self.instance_purpose = 0
        debug("engine instance %d created" % self.engine_serial)
        return engine

    def on_enable(self, engine):
        if engine is not self.engine:
            return
        self.engine_enabled = True
        if not self.focus.context_id and self.settling is None:
            # Activate answers once the focused context is known.
            self.settle_focus(engine, None, "")
        elif self.activations and self.is_active() and not self.unsettled():
            self.finish_activations("ok")
        self.signal_active()

    def on_disable(self, engine):
        if engine is not self.engine:
            return
        self.withdraw_preedit("disabled")
        self.engine_enabled = False
        self.signal_active()

    def on_destroy(self, engine):
        if engine is not self.engine:
            return
        self.withdraw_preedit("engine switched")
        self.engine = None
        self.engine_enabled = False
        self.focus_serial += 1
        self.settling = None
        self.focus_in_context = None
        self.set_focus(Focus())
        self.answer_unsettled()
        self.signal_active()

    def on_focus_in(self, engine, context_id, client):
        if engine is not self.engine:
            return
        if context_id is None and self.wanted_active and not self.replaced_nameless and self.previous_engine:
            self.replace_nameless_instance()
            return
        if self.out_timer:
            if context_id == FAKE_CONTEXT_PATH:
                self.out_fake = (engine, context_id, client or "")
                return
            self.end_grace()
            if context_id is not None and context_id == self.focus_in_context:
                self.came_back(context_id, client or "")
                return
        self.settle_focus(engine, context_id, client or "")

    def replace_nameless_instance(self):
        """Switches to the user's engine and straight back: the instance IBus
        makes then hears of every focus with its field's client name. Writes
        and the activation wait meanwhile, as for a focus-in."""
        self.replaced_nameless = True
        self.replacing = True
        debug("replacing the first engine instance: its focus came without a client name")

        def back(bus, result):
            self.replacing = False
            try:
                bus.set_global_engine_async_finish(result)
            except self.GLib.Error as error:
                log("SetGlobalEngine failed: %s" % error.message)
            self.signal_active()
            if self.unsettled():
                return  # the new instance's focus-in answers
            self.answer_unsettled()
            if self.activations:
                self.wait_for_enable()

        def away(bus, result):
            try:
                bus.set_global_engine_async_finish(result)
            except self.GLib.Error as error:
                log("SetGlobalEngine failed: %s" % error.message)
            self.switch_global_engine(ENGINE_NAME, back)

        self.switch_global_engine(self.previous_engine, away)

    def came_back(self, context_id, client):
        """Back in the field within the grace: it was never left. Its purpose is
        the one it settled with (IBus sends a change of it as it happens), and
        its preedit, which the focus-out cleared, is shown again. A client
        name not known before (the first focus-in of an instance may come
        without one) is taken."""
        if client:
            self.clients[context_id] = client
        if self.settling is not None:
            return  # its round trip, still out, answers
        if client and self.focus.context_id == context_id and not self.focus.client:
            self.set_focus(Focus(context_id, client, self.focus.purpose, self.focus.has_text_focus))
        self.settled_back()

    def settled_back(self):
        if self.preedit_cleared and self.preedit_context == self.focus.context_id and self.engine_enabled:
            self.show_preedit(self.preedit)
        self.preedit_cleared = False
        self.answer_unsettled()

    def settle_focus(self, engine, context_id, client):
        """Takes the focus once IBus has sent everything of this focus-in: the
        reply to a call made now comes after it. The first focus-in of a new
        instance carries no context: the reply names it."""
        self.focus_serial += 1
        serial = self.settling = self.focus_serial
        self.focus_in_context = context_id

        def current(bus, result):
            try:
                path = bus.current_input_context_async_finish(result)
            except self.GLib.Error:
                path = ""
            if serial != self.settling or engine is not self.engine:
                return  # a later focus change took over
            self.settling = None
            context = context_id or path
            self.focus_in_context = context or None
            if context:
                self.enter_context(context, client or self.clients.get(context, ""))
            else:
                self.set_focus(Focus())
            if self.out_timer:
                return  # away for a moment: the way back or the grace's end answers
            self.settled_back()
            if self.activations and self.is_active() and not self.unsettled():
                self.finish_activations("ok")

        self.ask_ibus(lambda done: self.bus.current_input_context_async(-1, None, done), current)

    def enter_context(self, context_id, client):
        if self.preedit_context is not None and self.preedit_context != context_id:
            self.withdraw_preedit("focus moved")
        if client:
            self.clients[context_id] = client
        # IBus's fake context stands for "no text field". A context first seen
        # without a client name is only known by its path.
        if not client and context_id == FAKE_CONTEXT_PATH:
            client = "fake"
        text_focus = client != "fake"
        self.set_focus(Focus(context_id, client, self.instance_purpose, text_focus))

    def on_focus_out(self, engine, context_id):
        if engine is not self.engine:
            return
        if self.out_timer:
            if context_id == FAKE_CONTEXT_PATH:
                self.out_fake = None
            return
        if context_id is not None and self.focus_in_context is not None and context_id != self.focus_in_context:
            return  # a late word about a context left before
        in_field = self.focus.has_text_focus and self.settling is None
        if in_field or (self.settling is not None and self.focus_in_context != FAKE_CONTEXT_PATH):
            # Writes wait meanwhile; a round trip still out goes on: when it
            # lands the field is known for the way back. IBus clears the
            # field's preedit now.
            self.preedit_cleared = self.preedit_context is not None
            self.out_timer = self.GLib.timeout_add(FOCUS_OUT_GRACE_MS, self.focus_out_lasted)
            return
        self.leave_focus()

    def end_grace(self):
        if self.out_timer:
            self.GLib.source_remove(self.out_timer)
        self.out_timer = 0
        self.out_fake = None
        if self.away_purpose is not None:
            self.instance_purpose = self.away_purpose  # what IBus last sent this instance
        self.away_purpose = None

    def focus_out_lasted(self):
        fake = self.out_fake
        self.out_timer = 0
        self.end_grace()
        self.leave_focus()
        if fake and fake[0] is self.engine:
            self.settle_focus(*fake)
        return False

    def leave_focus(self):
        self.withdraw_preedit("focus out")
        self.focus_serial += 1
        self.settling = None
        self.focus_in_context = None
        self.set_focus(Focus())
        self.answer_unsettled()

    def on_content_type(self, engine, purpose):
        if engine is not self.engine:
            return
        if self.out_timer:
            self.away_purpose = int(purpose)  # that of the context of the moment away
            return
        self.instance_purpose = int(purpose)
        if self.instance_purpose in (PURPOSE_PASSWORD, PURPOSE_PIN):
            self.withdraw_preedit("password field")
        if self.settling is not None or not self.focus.context_id:
            return  # the focus takes it when it settles
        self.set_focus(Focus(self.focus.context_id, self.focus.client, self.instance_purpose,
                             self.focus.has_text_focus))

    def set_focus(self, focus):
        if focus.key() == self.focus.key():
            return
        self.focus = focus
        debug("focus: %s %s purpose %d" % (
            "text" if focus.has_text_focus else "none", focus.client or "?", focus.purpose))
        self.emit("FocusChanged", "(bssu)", focus.key())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
