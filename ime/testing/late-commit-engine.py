#!/usr/bin/python3
# The real engine program with one CommitFor held up, as a busy or swapping
# desktop, a debugger or a crash makes it. Run as the engine
# (QUORVANE_IME_ENGINE); QUORVANE_TEST_REAL_ENGINE names the engine program
# itself. A test plans it by writing "SKIP HOW" to the file
# QUORVANE_TEST_LATE_COMMIT names: of the CommitFor calls from then on, SKIP
# are carried out at once, and the next one as HOW says:
#   SECONDS    carried out and answered SECONDS later, meanwhile the engine
#              goes on with everything else;
#   stop       the engine stops itself (SIGSTOP) before carrying it out; the
#              test continues it (SIGCONT);
#   die MS     carried out (typed), then the engine kills itself (SIGKILL) MS
#              milliseconds later without answering.
# The file is removed once read; FILE.done is written once the commit has
# been carried out, FILE.stopped (holding the engine's pid) before it stops.
import importlib.util
import os
import signal
import sys

spec = importlib.util.spec_from_file_location("quorvane_ibus_engine", os.environ["QUORVANE_TEST_REAL_ENGINE"])
engine = importlib.util.module_from_spec(spec)
spec.loader.exec_module(engine)

plan_file = os.environ["QUORVANE_TEST_LATE_COMMIT"]
plan = {}
carry_out = engine.Service.dispatch
unanswered = []  # held until the engine dies: a freed call might be answered


def read_plan():
    try:
        with open(plan_file) as source:
            words = source.read().split()
        os.remove(plan_file)
        skip, how = int(words[0]), words[1:]
    except (OSError, ValueError, IndexError):
        return
    plan.update(skip=skip, how=how)


def mark(suffix, text=""):
    with open(plan_file + suffix, "w") as out:
        out.write(text)


def dispatch(self, method, params, invocation):
    if method != "CommitFor" or self.unsettled():
        return carry_out(self, method, params, invocation)
    read_plan()
    if not plan:
        return carry_out(self, method, params, invocation)
    if plan["skip"] > 0:
        plan["skip"] -= 1
        return carry_out(self, method, params, invocation)
    how = plan.pop("how")
    plan.clear()

    if how[0] == "stop":
        mark(".stopped", str(os.getpid()))
        os.kill(os.getpid(), signal.SIGSTOP)
        carry_out(self, method, params, invocation)
        mark(".done")
        return None
    if how[0] == "die":
        context_id, text, _serial = params.unpack()
        self.commit(context_id, text)
        self.bus.get_connection().flush_sync(None)
        unanswered.append(invocation)
        mark(".done")
        self.GLib.timeout_add(int(how[1]), lambda: os.kill(os.getpid(), signal.SIGKILL))
        return None

    def late():
        carry_out(self, method, params, invocation)
        mark(".done")
        return False

    self.GLib.timeout_add(int(float(how[0]) * 1000), late)
    return None


engine.Service.dispatch = dispatch

if __name__ == "__main__":
    sys.exit(engine.main(sys.argv[1:]))
