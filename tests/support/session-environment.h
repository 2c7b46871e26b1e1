#pragma once
// Tests never see the desktop session of whoever runs them: its display, bus,
// IBus daemon, input-method choice, XDG folders, home and Quorvane variables
// are gone before the first test, so no test can reach the user's own IBus
// engine, settings, history or keyboard.
namespace testing_support {

// Removes every variable of the caller's session (DISPLAY, IBUS_*, XDG_*,
// QUORVANE_* and the like) from this process's environment and gives
// it a fresh, empty HOME of its own, removed by remove_own_home() or when the
// process returns from main or exits.
void leave_session();
// Removes that home; does nothing in another process (a fork) or twice.
void remove_own_home();

// A missing prerequisite fails the test instead of skipping it: in CI
// (CI=true) everything the tests need is installed.
bool prerequisites_required();

}  // namespace testing_support
