#pragma once
// The global-shortcut facility of X11 sessions: key grabs on the root window.
// libX11 is loaded at the first registration, so the program starts where it
// is missing. Grabs are made on the main thread (callers on other threads
// wait); presses and releases reach the handler on the main thread. While a
// shortcut held to talk is down, the keyboard's repeat rate is slowed (see
// repeat-watch.h).
#include <filesystem>
#include <functional>
#include <memory>

#include "app/shortcuts/facility.h"

namespace shortcuts {

// Whether a press of the shortcut starts a hold that lasts until its release.
using HeldToTalk = std::function<bool(const Hotkey& hotkey)>;

// `watcher`: the launcher, which runs the repeat watcher.
std::shared_ptr<Facility> x11_facility(HotkeyHandler handler, HeldToTalk held_to_talk, std::filesystem::path watcher);

}  // namespace shortcuts
