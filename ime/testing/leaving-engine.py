#!/usr/bin/python3
# The real engine program, finding its parent gone (as when it is killed
# mid-dictation) the moment it has handed IBus a new engine instance, while
# IBus is still taking that instance up. Run as the engine;
# QUORVANE_TEST_REAL_ENGINE names the engine program itself.
import importlib.util
import os
import sys

spec = importlib.util.spec_from_file_location("quorvane_ibus_engine", os.environ["QUORVANE_TEST_REAL_ENGINE"])
engine = importlib.util.module_from_spec(spec)
spec.loader.exec_module(engine)

hand_out = engine.Service.on_create_engine


def on_create_engine(self, factory, name):
    instance = hand_out(self, factory, name)
    if instance is not None:
        def leave():
            self.bus.get_connection().flush_sync(None)  # the answer is out
            self.leave_orphaned()
            return False

        self.GLib.idle_add(leave, priority=self.GLib.PRIORITY_HIGH)
    return instance


engine.Service.on_create_engine = on_create_engine

if __name__ == "__main__":
    sys.exit(engine.main(sys.argv[1:]))
