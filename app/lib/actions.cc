// The action dispatcher: one user action, whoever asked for it.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/lib/actions.h"
#include "app/lib/tray.h"
#include "app/mcp/control-socket.h"
#include "app/shell/shell.h"
#include "app/voice/voice.h"
#include "app/windows/windows.h"
#include "core/log.h"
#include "core/quoted.h"
#include "core/thread.h"

namespace lib {
namespace {

using VoidResult = core::Result<void, std::string>;

// How long quit gives a running dictation for its last words.
constexpr std::chrono::seconds kQuitWait{3};

void note(const App& app, const std::string& text) { controller::show_note(app.state->controller, text); }

// Text still held by the controller is preferred to the history, whose newest entry would be an
// older dictation. An error returned here ends up as a log line in dispatch_action, while the user
// reads the note.
VoidResult copy_last(const App& app) {
  const controller::Controller& c = app.state->controller;
  if (controller::held_text(c)) {
    // Text held for the pill is the last dictation: copy it as the pill would.
    auto copied = controller::copy_text(c);
    if (!copied.ok()) return core::err(std::move(copied).error());
    note(app, "Last dictation copied");
    return {};
  }
  auto last = settings::history::last_entry(*app.state->history);
  if (!last) {
    note(app, "Nothing dictated yet");
    return core::err(std::string("no dictation yet"));
  }
  // Checked only after the lookup, so an empty history is reported as "no dictation yet" even when
  // there is no shell to own a clipboard.
  if (!shell::Shell::instance()) return core::err(std::string("no clipboard"));
  shell::set_clipboard_text(last->text);
  note(app, "Last dictation copied");
  return {};
}

// Maps each action to its call and hands failures back for dispatch_action to log. Of all the
// actions, only PasteLast uses `reply`; the others drop it.
VoidResult run_action(const App& app, Action action, Reply reply) {
  const controller::Controller& c = app.state->controller;
  switch (action) {
    case Action::Run:
      return {};
    case Action::Toggle:
      return controller::toggle(c, build_session_request(*app.state), false);
    case Action::WriteLikeMe: {
      bool enabled = app.state->settings_copy().write_like_me;
      if (enabled) return controller::toggle(c, build_session_request(*app.state), true);
      // With the setting off, a running dictation still gets its toggle, with the same false flag
      // that Toggle passes, so this action is not refused in mid-session. Only when no session is
      // active does it end in the note and the error.
      if (controller::is_session_active(c)) return controller::toggle(c, build_session_request(*app.state), false);
      note(app, "Turn on Write like me in Settings");
      return core::err(std::string("Write like me is off"));
    }
    case Action::Start:
      return controller::start_dictation(c, build_session_request(*app.state), false);
    case Action::Stop:
      controller::stop_dictation(c);
      return {};
    case Action::Open: {
      // The window is opened on the main thread while this thread waits up to five seconds. The
      // lambda keeps its own copy of the handle instead of a reference to the caller's.
      auto opened = shell::call_on_main(
          [app]() -> VoidResult {
            auto window = windows::open_settings(app, std::nullopt);
            if (!window.ok()) return core::err(window.error());
            return {};
          },
          std::chrono::seconds(5));
      // An empty outer result means no answer within the five seconds. An error from opening the
      // window arrives in the inner result and is passed on below.
      if (!opened) return core::err(std::string("the main thread did not answer"));
      return std::move(*opened);
    }
    case Action::PasteLast: {
      // paste_last sleeps and then waits for the delivery, so it gets a thread of its own and the
      // caller is not held up. The thread is detached and owns copies of all it uses; success here
      // means only that it was started, and the outcome is told through `reply`.
      auto thread = core::thread::spawn("", [app, reply = std::move(reply)] { paste_last(app, reply); });
      if (!thread.ok()) return core::err(std::string("failed to spawn thread"));
      thread.value().detach();
      return {};
    }
    case Action::CopyLast:
      return copy_last(app);
    case Action::Quit:
      quit(app);
      return {};
  }
  return {};
}

}  // namespace

void dispatch_action(const App& app, Action action, Reply reply) {
  core::log::info(kLogTarget, "action: {}", debug_name(action));
  if (auto result = run_action(app, action, std::move(reply)); !result.ok()) {
    core::log::error(kLogTarget, "action {} failed: {}", debug_name(action), result.error());
  }
}

void quit(const App& app) {
  // A signal may follow the quit command (or come twice): one quit is enough.
  static std::atomic<bool> quitting{false};
  // exchange hands back the old value, so exactly one caller sees false even if two threads arrive
  // together. Later callers return at once, without waiting for the first quit to finish.
  if (quitting.exchange(true)) return;
  core::log::info(kLogTarget, "quit");
  close_tray(app);
  // Live or held text reaches the history before the input method goes.
  controller::finish_for_quit(app.state->controller, kQuitWait);
  // Comes after finish_for_quit, so that entries added by those last words are covered too.
  settings::history::write_unwritten_at_quit(*app.state->history);
  sink::shutdown(app.state->sink);
  mcp::set_enabled(app, false);
  // Ending the main loop comes last: the steps above have returned by the time exit is asked for.
  if (shell::Shell* shell = shell::Shell::instance()) shell->exit(0);
}

// The settings lock is held for the whole function, so the model, word fixes, device and voice
// choice all belong to one state of the settings. The mutex is not recursive: a caller that
// already holds it would deadlock.
controller::SessionRequest build_session_request(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  controller::SessionRequest request;
  request.model_id = state.settings.model_id;
  request.word_fixes = state.settings.word_fixes;
  request.input_device = state.settings.input_device;
  std::filesystem::path fingerprint = voice::fingerprint_path();
  struct stat info {};
  // The fingerprint is set only when the setting is on and the path leads to a regular file. With
  // the file missing, or a directory in its place, the field stays unset and the request is built
  // all the same.
  if (state.settings.only_my_voice && ::stat(fingerprint.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    request.fingerprint = fingerprint;
  }
  request.recognize = true;
  return request;
}

void paste_last(App app, const Reply& reply) {
  // Blocks the calling thread for 350 ms. The text is looked up only afterwards, so a dictation
  // that ends during the wait is still picked up.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  const controller::Controller& c = app.state->controller;
  // Text held for the pill is the last dictation; it is not in the history yet.
  std::optional<std::string> held = controller::held_text(c);
  // `held` stays separate from `text` because it decides later which calls are used: put_here and
  // copy_text for held text, paste_text and the shell's clipboard for a history entry.
  std::optional<std::string> text = held;
  if (!text) {
    if (auto last = settings::history::last_entry(*app.state->history)) text = std::move(last->text);
  }
  if (!text) {
    core::log::info(kLogTarget, "paste last: no dictation yet");
    note(app, "Nothing dictated yet");
    reply("Nothing dictated yet.");
    return;
  }
  controller::DeliveryOutcome outcome;
  if (!controller::text_sink(c)->injects()) {
    // Overlay-only: a paste would be "accepted" and typed nowhere.
    core::log::info(kLogTarget, "paste last: no input method; copied to the clipboard instead");
    // No delivery was tried, so this value only steers the code below: it has no case of its own
    // in the switch and gets the general clipboard message.
    outcome = controller::DeliveryOutcome::Paused;
  } else {
    // Held text goes in as "Put it here" would put it, so the dictation is
    // recorded as delivered.
    outcome = held ? controller::put_here(c) : controller::paste_text(c, *text);
    // The text is in the field, so there is nothing to explain: no note, no reply and no copy.
    if (outcome == controller::DeliveryOutcome::Ok) return;
    if (outcome == controller::DeliveryOutcome::Unanswered || outcome == controller::DeliveryOutcome::Unknown) {
      // On the clipboard too, it would be pasted a second time.
      core::log::info(kLogTarget, "paste last: {}; may still be typed, not copied", controller::debug_name(outcome));
      note(app, "May still be typed");
      reply("The input method has not answered yet: the text may still be typed, so it is not on the clipboard.");
      return;
    }
    core::log::info(kLogTarget, "paste last: {}; copied to the clipboard instead", controller::debug_name(outcome));
  }
  if (held) {
    (void)controller::copy_text(c);
  } else if (shell::Shell::instance()) {
    shell::set_clipboard_text(*text);
  }
  // Reached only on the clipboard route. For example, a password field makes the delivery return
  // Refused, the text is copied above, and the user reads "Password field: copied instead".
  switch (outcome) {
    case controller::DeliveryOutcome::Refused:
      note(app, "Password field: copied instead");
      reply("The focused field is a password field: the last dictation is on the clipboard instead.");
      break;
    case controller::DeliveryOutcome::NoField:
      note(app, "No text field focused: copied instead");
      reply("No text field has the focus: the last dictation is on the clipboard instead.");
      break;
    default:
      note(app, "Copied to the clipboard");
      reply("The last dictation is on the clipboard.");
      break;
  }
}

std::string tray_model_label(AppState& state) {
  std::string id = state.settings_copy().model_id;
  // settings_copy has released the settings lock by now, so the catalogue lookup does not hold up
  // other users of the settings.
  auto entry = models::model_entry(state.models->models_dir, id);
  return entry ? entry->name : id;
}

std::string tray_shortcut_label(AppState& state) {
  {
    std::lock_guard shortcut_lock(state.shortcut_mutex);
    // A registration without a trigger text is not enough: registered with an empty trigger and no
    // GNOME binding ends at the shortcut from the settings.
    if (state.shortcut.registered && !state.shortcut.trigger.empty()) return state.shortcut.trigger;
    if (state.shortcut.gnome_binding) return *state.shortcut.gnome_binding;
  }
  // Not inside the shortcut-status lock: the settings apply takes the two the
  // other way round.
  return state.settings_copy().shortcut;
}

void emit_history(const App& app) {
  app.emit("quorvane://history", {{"total", settings::history::count_entries(*app.state->history)}});
}

void on_second_instance(const App& app, const std::vector<std::string>& words, Reply reply) {
  core::log::info(kLogTarget, "second instance: {}", debug_words(words));
  // Drops the program path: {"/usr/bin/quorvane", "toggle"} leaves {"toggle"}. The test for an
  // empty list matters because begin() + 1 would then point past the end.
  std::vector<std::string> rest(words.begin() + (words.empty() ? 0 : 1), words.end());
  auto parsed = parse_command_words(rest);
  if (!parsed.ok()) {
    // A help word gives an error without a word and is logged as None; an unknown one such as
    // bogus is logged as Some("bogus").
    const auto& word = parsed.error().word;
    core::log::warn(kLogTarget, "second instance: bad arguments {}",
                    word ? "Some(" + text::quoted_literal(*word) + ")" : std::string("None"));
    return;
  }
  // Run does nothing in run_action, so a second launch with no command, or with just --autostart,
  // opens the window instead.
  Action action = parsed.value() == Action::Run ? Action::Open : parsed.value();
  if (action != Action::PasteLast) {
    // Answered before it runs: a quit may take seconds.
    reply("");
    // The one answer has been given; the empty function keeps the action from sending another.
    reply = say_nothing;
  }
  dispatch_action(app, action, std::move(reply));
}

}  // namespace lib
