#pragma once
// The user actions and the small operations their callers share.
#include <functional>
#include <string>
#include <vector>

#include "app/lib/app-state.h"
#include "app/lib/lib.h"

namespace lib {

// A line for whoever asked for the action to read.
using Reply = std::function<void(const std::string& line)>;
inline void say_nothing(const std::string&) {}

// Runs on the caller's thread; failures are logged ("action {} failed: {}"),
// never returned. Only paste-last says something through `reply`: where the
// text went when it was not typed.
void dispatch_action(const App& app, Action action, Reply reply = say_nothing);

// Once per process: stops a dictation and records what is left of it (at
// most 3 s for its last words), shuts the text sink down (at most 8 s),
// closes the control socket and ends the main loop with status 0.
void quit(const App& app);

controller::SessionRequest build_session_request(AppState& state);

// Thread body: types the last dictation into the focused field, else copies
// it and says so through `reply`.
void paste_last(App app, const Reply& reply = say_nothing);

// The model's display name, or its id when the catalogue does not know it.
std::string tray_model_label(AppState& state);
// The registered trigger, else the GNOME binding, else the setting.
std::string tray_shortcut_label(AppState& state);

// Sends quorvane://history, that the history changed, with how many entries
// it holds: the pages ask for what they show, so a change costs the same to
// announce however long the history is.
void emit_history(const App& app);

// A second launch's words (program path first) and the line it prints.
void on_second_instance(const App& app, const std::vector<std::string>& words, Reply reply = say_nothing);

// The set-up step, on the main thread once the loop runs. Returns the error
// of creating the overlay or the onboarding window. A Quit with no running
// instance ends the process here.
core::Result<void, std::string> setup(Action action);

}  // namespace lib
