#!/usr/bin/python3
# The engine program's own Service class over a simulated IBus whose answers
# come late, with the focus moves of a held key grab: each repeated press
# takes the focus out of the field into IBus's fake context and back.
#
# Usage: engine-with-slow-ibus.py ENGINE_SCRIPT SCENARIO_JSON
#   purpose        the field's input purpose (8: password)
#   round_trip_ms  [low, high]: each CurrentInputContext answer takes that long
#   bounces        how many moments away, one every `every_ms`, each `away_ms` long,
#                  from `start_ms` on (100: once the field has settled)
#   leave          after the bounces the focus goes to the fake context for good
#   seed           for the answer times
#   writes         "all along" (the default) or "once"
#   first_plain    the first focus-in names neither context nor client, as
#                  IBus's first one to a new engine instance may
#   sequence       in place of the writer: [method, serial, text] calls made one
#                  after another from start_ms on (WriteOutcome takes no text)
# A writer does what the program does while a dictation runs: GetFocus, then
# CommitFor and SetPreeditFor into the field, one call at a time, all along
# or once at the start.
# Prints one JSON object: the replies, the focus answers, what the field shows.
import importlib.util
import json
import random
import sys

from gi.repository import Gio, GLib

FIELD = "/org/freedesktop/IBus/InputContext_2"
CLIENT = "gtk3-im:app"
WRITE_GAP_MS = 15


class Text:
    @staticmethod
    def new_from_string(text):
        return text


class IBus:
    """The little of the IBus bindings the focus and write paths use."""
    Text = Text

    class PreeditFocusMode:
        CLEAR = 0

    MAJOR_VERSION, MINOR_VERSION, MICRO_VERSION = 1, 5, 27


class Daemon:
    """What ibus-daemon and the application do: the focused context, the
    content type sent to the engine instance when it differs from the last one
    sent, the preedit the field shows (cleared when the field loses the focus)."""

    def __init__(self, purposes, round_trip, seed):
        self.purposes = purposes
        self.round_trip = round_trip
        self.random = random.Random(seed)
        self.focused = None
        self.last_sent_purpose = 0
        self.shown = {}
        self.ever_shown = []
        self.committed = {}
        self.service = None
        self.engine = None

    # The engine instance's calls.
    def update_preedit_text_with_mode(self, text, cursor, visible, mode):
        self.show(text if visible else "")

    def hide_preedit_text(self):
        self.show("")

    def commit_text(self, text):
        self.committed[self.focused] = self.committed.get(self.focused, "") + text

    def show(self, text):
        if self.focused is not None:
            self.shown[self.focused] = text
            if self.focused == FIELD and text:
                self.ever_shown.append(text)

    # The bus's calls.
    def current_input_context_async(self, timeout, cancellable, done):
        asked = self.focused or ""
        delay = self.random.randint(*self.round_trip)
        GLib.timeout_add(delay, lambda: done(self, asked) and False)

    def current_input_context_async_finish(self, result):
        return result

    # Focus moves as IBus sends them to the engine.
    def focus_in(self, context, plain=False):
        self.focused = context
        if plain:
            self.service.on_focus_in(self.engine, None, None)
        else:
            self.service.on_focus_in(self.engine, context, CLIENT if context == FIELD else "fake")
        purpose = self.purposes.get(context, 0)
        if purpose != self.last_sent_purpose:
            self.last_sent_purpose = purpose
            self.service.on_content_type(self.engine, purpose)

    def focus_out(self, context):
        self.shown[context] = ""
        self.focused = None
        self.service.on_focus_out(self.engine, context)


class Invocation:
    def __init__(self, answered):
        self.answered = answered

    def return_value(self, value):
        self.answered(value.unpack())


def load_engine(path):
    spec = importlib.util.spec_from_file_location("quorvane_ibus_engine", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(engine_script, scenario_text):
    scenario = json.loads(scenario_text)
    engine = load_engine(engine_script)
    purpose = int(scenario.get("purpose", 0))
    daemon = Daemon({FIELD: purpose}, scenario["round_trip_ms"], scenario.get("seed", 1))
    service = engine.Service(GLib, Gio, IBus, 0)
    service.bus = daemon
    service.engine = daemon
    service.engine_enabled = True
    service.wanted_active = True
    daemon.service, daemon.engine = service, daemon
    loop = GLib.MainLoop()

    at = [0]

    def later(delay, action):
        at[0] += delay
        GLib.timeout_add(at[0], lambda: action() and False)

    later(0, lambda: daemon.focus_in(FIELD, plain=bool(scenario.get("first_plain"))))
    at[0] = int(scenario.get("start_ms", 100))
    for _ in range(int(scenario.get("bounces", 0))):
        every, away = int(scenario["every_ms"]), int(scenario["away_ms"])
        start = at[0]
        later(0, lambda: daemon.focus_out(FIELD))
        later(1, lambda: daemon.focus_in(engine.FAKE_CONTEXT_PATH))
        later(away - 2, lambda: daemon.focus_out(engine.FAKE_CONTEXT_PATH))
        later(1, lambda: daemon.focus_in(FIELD))
        at[0] = start + every
    left_at = at[0] if scenario.get("leave") else None
    if left_at is not None:
        later(0, lambda: daemon.focus_out(FIELD))
        later(1, lambda: daemon.focus_in(engine.FAKE_CONTEXT_PATH))
    end = at[0] + engine.FOCUS_OUT_GRACE_MS + engine.SETTLE_WAIT_MS + 300

    replies = []  # [method, reply, sent after the focus left for good]
    focus_answers = set()
    last_focus = []
    writing = {"done": False}
    clock = {"start": GLib.get_monotonic_time()}

    def elapsed_ms():
        return (GLib.get_monotonic_time() - clock["start"]) // 1000

    def call(method, args, then):
        sent = elapsed_ms()
        after_leaving = left_at is not None and sent >= left_at

        def answered(values):
            if method == "GetFocus":
                focus_answers.add(tuple(values))
                last_focus[:] = list(values)
            else:
                replies.append([method, values[0], after_leaving])
            then()

        if method == "WriteOutcome":
            params = GLib.Variant("(t)", args)
        elif args and len(args) == 3:
            params = GLib.Variant("(sst)", args)
        elif args:
            serial[0] += 1
            params = GLib.Variant("(sst)", args + (serial[0],))
        else:
            params = None
        service.dispatch(method, params, Invocation(answered))

    serial = [0]

    def run_sequence(calls):
        if not calls:
            writing["done"] = True
            return
        method, number, text = calls[0]
        args = (number,) if method == "WriteOutcome" else (FIELD, text, number)
        call(method, args, lambda: run_sequence(calls[1:]))

    def cycle():
        if elapsed_ms() >= end - 150 or (scenario.get("writes") == "once" and replies):
            writing["done"] = True
            return False
        call("GetFocus", None, lambda: call(
            "CommitFor", (FIELD, "w "), lambda: call(
                "SetPreeditFor", (FIELD, "tentative"), lambda: GLib.timeout_add(WRITE_GAP_MS, cycle) and None)))
        return False

    if "sequence" in scenario:
        GLib.timeout_add(int(scenario.get("start_ms", 100)), lambda: run_sequence(scenario["sequence"]) and False)
    else:
        GLib.timeout_add(20, cycle)

    def finish():
        loop.quit()
        return False

    GLib.timeout_add(end, finish)
    loop.run()
    print(json.dumps({
        "replies": replies,
        "focus_answers": sorted(list(answer) for answer in focus_answers),
        "last_focus": last_focus,
        "shown": daemon.shown.get(FIELD, ""),
        "ever_shown": sorted(set(daemon.ever_shown)),
        "committed": daemon.committed.get(FIELD, ""),
        "writer_finished": writing["done"],
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
