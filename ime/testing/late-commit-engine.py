#!/usr/bin/python3
# The real engine program with one CommitFor carried out and answered late, as
# a busy or swapping desktop makes it. Run as the engine (QUORVANE_IME_ENGINE);
# QUORVANE_TEST_REAL_ENGINE names the engine program itself. A test asks for a
# late commit by writing "SKIP SECONDS" to the file QUORVANE_TEST_LATE_COMMIT
# names: of the CommitFor calls from then on, SKIP are carried out at once and
# the next one SECONDS later, meanwhile the engine goes on with everything
# else. The file is removed once read; FILE.done is written once the late
# commit has been carried out.
import importlib.util
import os
import sys

spec = importlib.util.spec_from_file_location("quorvane_ibus_engine", os.environ["QUORVANE_TEST_REAL_ENGINE"])
engine = importlib.util.module_from_spec(spec)
spec.loader.exec_module(engine)

plan_file = os.environ["QUORVANE_TEST_LATE_COMMIT"]
plan = {}
carry_out = engine.Service.dispatch


def read_plan():
    try:
        with open(plan_file) as source:
            skip, seconds = source.read().split()
        os.remove(plan_file)
    except (OSError, ValueError):
        return
    plan.update(skip=int(skip), ms=int(float(seconds) * 1000))


def dispatch(self, method, params, invocation):
    if method != "CommitFor" or self.unsettled():
        return carry_out(self, method, params, invocation)
    read_plan()
    if not plan:
        return carry_out(self, method, params, invocation)
    if plan["skip"] > 0:
        plan["skip"] -= 1
        return carry_out(self, method, params, invocation)
    ms = plan.pop("ms")
    plan.clear()

    def late():
        carry_out(self, method, params, invocation)
        with open(plan_file + ".done", "w"):
            pass
        return False

    self.GLib.timeout_add(ms, late)
    return None


engine.Service.dispatch = dispatch

if __name__ == "__main__":
    sys.exit(engine.main(sys.argv[1:]))
