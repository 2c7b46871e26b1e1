#pragma once
// The global-shortcut facility of X11 sessions: key grabs on the root window.
// libX11 is loaded at the first registration, so the program starts where it
// is missing. Grabs are made on the main thread (callers on other threads
// wait); presses and releases reach the handler on the main thread. While a
// shortcut is held the keyboard's repeat rate is slowed (see repeat-watch.h).
#include <memory>

#include "app/shortcuts/facility.h"

namespace shortcuts {

std::shared_ptr<Facility> x11_facility(HotkeyHandler handler);

}  // namespace shortcuts
