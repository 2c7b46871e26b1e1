/*
 * Binds the configured shortcuts, either by key grabs on X11 or through the portal on Wayland, and
 * turns key events into dictation actions. Registration runs under one lock: it stops the old
 * portal task, drops the old grabs, binds anew and stores the resulting status. That stored status
 * matters later, because its backend decides whether keys are released on a pause, whether focus
 * is watched and whether Escape may be grabbed. Key events other than Escape pass through a queue
 * to one handler, which picks hold or toggle behaviour from the settings. Each piece of shared
 * state has its own mutex, held briefly and released before actions are dispatched.
 */
#include "app/shortcuts/registration.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/lib/actions.h"
#include "app/lib/lib.h"
#include "app/shell/shell.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "core/channel.h"
#include "core/log.h"
#include "core/thread.h"

namespace shortcuts {
namespace {

using lib::Action;
using lib::App;
using lib::AppState;
using lib::Backend;
using lib::kAppId;
using lib::kLogTarget;
using lib::ShortcutInfo;
using lib::StopMarker;

constexpr std::string_view kEscape = "Escape";

Backend current_backend(const App& app) {
  std::lock_guard lock(app.state->shortcut_mutex);
  return app.state->shortcut.backend;
}

FacilityResult no_facility() { return core::err(std::string("global shortcuts are not available in this build")); }

// A null facility becomes an ordinary error result, so callers log and publish it the same way as
// a refused grab.
FacilityResult grab(const App& app, std::string_view text) {
  auto keys = app.state->shortcut_facility;
  return keys ? keys->register_hotkey(text) : no_facility();
}

void release_all(const App& app) {
  if (auto keys = app.state->shortcut_facility) (void)keys->unregister_all();
}

// Registrations run one at a time, from set-up, the settings and the end of a
// recorder's pause: each reads the settings it registers inside this lock, so
// the last one to run grabs the latest shortcut and releases every other.
std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The probe leaves gnome_available untouched when the gsettings call fails, and gnome_binding
// untouched when no binding of ours is found, so the caller's defaults then stand.
void probe_gnome(ShortcutInfo& info) {
  // A binding that nothing on this desktop reads is never offered.
  if (gnome_shortcuts_unread()) return;
  if (!run_gsettings({"get", std::string(kListSchema), "custom-keybindings"}).ok()) return;
  info.gnome_available = true;
  if (auto binding = find_gnome_binding()) info.gnome_binding = binding->binding;
}

void start_portal(const App& app, const ShortcutInfo& base, std::string shortcut,
                  std::optional<std::string> write_like_me) {
  // The token is taken before the sender moves into the shared state. It later identifies this
  // registration: the report compares it with whichever sender is stored by then.
  portal::StopSender sender;
  std::stop_token signal = sender.token();
  {
    std::lock_guard lock(app.state->portal_mutex);
    app.state->portal_stop = std::move(sender);
  }
  // This interim status goes out before the task starts, so current_backend already answers Portal
  // while the binding is pending, and the task's own report comes after it.
  ShortcutInfo info = base;
  info.backend = Backend::Portal;
  emit_shortcut_info(app, info);
  // A task that a newer registration replaced keeps its report to itself, so
  // a slow old portal answer never overwrites the newer status.
  auto report = [app, base, signal](portal::Outcome outcome) {
    {
      std::lock_guard lock(app.state->portal_mutex);
      if (!app.state->portal_stop || !app.state->portal_stop->feeds(signal)) {
        core::log::debug(kLogTarget, "portal report of a replaced registration dropped");
        return;
      }
    }
    report_portal_binding(app, base, outcome);
  };
  bool started = shell::spawn_task([app, shortcut = std::move(shortcut), write_like_me = std::move(write_like_me),
                                    report = std::move(report), signal] {
    portal::run_portal_shortcuts(app, std::string(kAppId), shortcut, write_like_me, report, signal);
  });
  // With no task to call it, the report runs here on the calling thread and publishes the failure
  // through the same path as a portal error.
  if (!started) report(core::err(std::string("portal task: failed to spawn thread")));
}

// Shortcut events are handled one at a time in the order the keys came, on
// a thread of their own: putting held text here and toggling wait for the
// input-method engine, and the key grab delivers on the main thread.
void in_key_order(std::function<void()> work) {
  // Built once, on the first event. The thread is detached and runs until the channel yields
  // nothing more; if it cannot be spawned, the lambda's receiver is destroyed with it, which makes
  // every later send fail.
  static const core::Sender<std::function<void()>> queue = [] {
    auto [sender, receiver] = core::make_channel<std::function<void()>>();
    auto events = std::make_shared<core::Receiver<std::function<void()>>>(std::move(receiver));
    auto started = core::thread::spawn("quorvane-keys", [events] {
      while (auto next = events->recv()) (*next)();
    });
    if (started.ok()) {
      started.value().detach();
    } else {
      core::log::warn(kLogTarget, "shortcut events: {}", started.error());
    }
    return sender;
  }();
  // Without the thread the receiver is gone, and the event is handled here.
  if (!queue.send(work)) work();
}

}  // namespace

// The status is stored before the event goes out, so a listener that reads the state finds the new
// value. The mutex is released before the emit, so a listener that takes it does not deadlock.
void emit_shortcut_info(const App& app, const ShortcutInfo& info) {
  nlohmann::ordered_json payload = to_json(info);
  {
    std::lock_guard lock(app.state->shortcut_mutex);
    app.state->shortcut = info;
  }
  app.emit("quorvane://shortcut", payload);
}

void register_shortcuts(const App& app) {
  std::unique_lock registering(registration_mutex(), std::try_to_lock);
  if (!registering) {
    // The registration under way may be waiting for the main thread to grab
    // its keys: from there, queue this one behind it instead of blocking.
    if (shell::on_main_thread() && shell::spawn_task([app] { register_shortcuts(app); })) return;
    // Reached off the main thread, or on it when no task could be spawned; then waiting is the
    // last resort, as the request must not be lost.
    registering.lock();
  }
  std::string shortcut;
  std::optional<std::string> write_like_me;
  {
    std::lock_guard lock(app.state->settings_mutex);
    shortcut = app.state->settings.shortcut;
    write_like_me = settings::write_like_me_shortcut(app.state->settings);
  }
  // Swapping with an empty optional clears the shared slot, so a late report from the old task is
  // dropped even if this registration never starts a portal. The stop is sent after the lock is
  // released.
  std::optional<portal::StopSender> previous;
  {
    std::lock_guard lock(app.state->portal_mutex);
    previous.swap(app.state->portal_stop);
  }
  if (previous) previous->send();
  // This drops the Escape grab too, which is why the X11 path ends by calling set_escape_shortcut.
  release_all(app);

  ShortcutInfo base;
  probe_gnome(base);
  base.session_type = session_type();
  base.trigger = shortcut;

  // The variable counts when it is set at all, even to an empty value. The check comes after the
  // teardown, so earlier grabs and portal tasks are gone in this case as well.
  if (std::getenv("QUORVANE_NO_SHORTCUT")) {
    base.error = "disabled by QUORVANE_NO_SHORTCUT";
    emit_shortcut_info(app, base);
    return;
  }
  if (is_wayland()) {
    start_portal(app, base, std::move(shortcut), std::move(write_like_me));
    return;
  }

  // A failure here is only logged: the published status describes the main dictation shortcut
  // alone.
  if (write_like_me) {
    if (auto grabbed = grab(app, *write_like_me); grabbed.ok()) {
      core::log::info(kLogTarget, "write like me shortcut registered: {}", *write_like_me);
    } else {
      core::log::warn(kLogTarget, "write like me shortcut {} not registered: {}", *write_like_me, grabbed.error());
    }
  }
  ShortcutInfo info = base;
  info.backend = Backend::X11;
  if (auto grabbed = grab(app, shortcut); grabbed.ok()) {
    core::log::info(kLogTarget, "global shortcut registered: {}", shortcut);
    info.registered = true;
    info.supports_hold = true;
  } else {
    core::log::warn(kLogTarget, "global shortcut {} not registered: {}", shortcut, grabbed.error());
    info.error = grabbed.error();
  }
  // The status must be stored first, because set_escape_shortcut reads the backend from it and
  // would otherwise decide on the previous one.
  emit_shortcut_info(app, info);
  set_escape_shortcut(app);
}

// Taking the registration lock lets a registration under way finish first, so it cannot grab keys
// again after they are released here. A later register_shortcuts call brings them back.
void pause_shortcuts(const App& app) {
  std::lock_guard registering(registration_mutex());
  if (current_backend(app) == Backend::Portal) return;
  release_all(app);
}

void on_global_shortcut(const App& app, const Hotkey& shortcut, KeyState state) {
  const controller::Controller& c = app.state->controller;
  if (current_backend(app) == Backend::X11) controller::spawn_shortcut_focus_watch(c);
  if (shortcut.is_escape()) {
    if (state == KeyState::Released) return;
    // Typing as said waits for the input-method engine: never on the main
    // thread, where the key grab delivers.
    auto escape = [app] {
      if (!controller::type_as_said(app.state->controller)) stop_if_active(app, StopMarker::Escape);
    };
    if (!shell::spawn_task(escape)) core::log::warn(kLogTarget, "Esc to stop: failed to spawn thread");
    return;
  }
  // Which shortcut fired is settled by comparing parsed hotkeys, not text, so two spellings that
  // parse alike match. Text that does not parse leaves this false, and the event counts as the
  // main shortcut.
  bool write_like_me = false;
  {
    std::lock_guard lock(app.state->settings_mutex);
    if (auto text = settings::write_like_me_shortcut(app.state->settings)) {
      auto hotkey = parse_hotkey(*text);
      write_like_me = hotkey && *hotkey == shortcut;
    }
  }
  in_key_order([app, state, write_like_me] { handle_shortcut_event(app, state, write_like_me); });
}

bool held_to_talk(const App& app, const Hotkey& shortcut) {
  if (shortcut.is_escape()) return false;
  std::lock_guard lock(app.state->settings_mutex);
  return app.state->settings.mode == settings::ShortcutMode::Hold;
}

// In hold mode `holding` records that a press began a dictation, and its release takes the flag
// and stops. A press that puts text or finds a session active leaves the flag alone. So press,
// repeated press, release gives start, ignored, stop, while a release after a put does nothing.
// Toggle mode acts on presses only.
void handle_shortcut_event(const App& app, KeyState state, bool write_like_me) {
  AppState& s = *app.state;
  const controller::Controller& c = s.controller;
  settings::ShortcutMode mode;
  {
    std::lock_guard lock(s.settings_mutex);
    mode = s.settings.mode;
  }
  bool hold = mode == settings::ShortcutMode::Hold;
  core::log::debug(kLogTarget, "shortcut {} ({}{})", debug_name(state), hold ? "Hold" : "Toggle",
                   write_like_me ? ", write like me" : "");
  if (hold) {
    if (state == KeyState::Released) {
      bool started;
      {
        std::lock_guard lock(s.hold_mutex);
        started = s.holding;
        s.holding = false;
      }
      if (started) stop_if_active(app, StopMarker::Shortcut);
      return;
    }
    if (controller::status(c).shortcut_puts_here) {
      (void)controller::put_here(c);
      return;
    }
    if (controller::is_session_active(c)) return;
    {
      // Set before the start, so the release that follows always finds it. If the start fails,
      // that release clears the flag and stop_if_active returns early unless a session is active.
      std::lock_guard lock(s.hold_mutex);
      s.holding = true;
    }
    if (auto started = controller::start_dictation(c, build_session_request(s), write_like_me); !started.ok()) {
      core::log::error(kLogTarget, "start failed: {}", started.error());
    }
    return;
  }
  if (state == KeyState::Released) return;
  // The marker is written only when a session is running, since the same key press otherwise
  // starts one and there is no stop to attribute.
  if (controller::is_session_active(c)) {
    std::lock_guard lock(s.stop_mutex);
    s.stop_marker = StopMarker::Shortcut;
  }
  dispatch_action(app, write_like_me ? Action::WriteLikeMe : Action::Toggle);
}

void stop_if_active(const App& app, StopMarker trigger) {
  if (!controller::is_session_active(app.state->controller)) return;
  {
    std::lock_guard lock(app.state->stop_mutex);
    app.state->stop_marker = trigger;
  }
  dispatch_action(app, Action::Stop);
}

// Works out whether Escape should be grabbed now and changes the grab only if it differs, so
// repeated calls are harmless. Rewriting wants it whatever pill_close says; otherwise an active
// session with pill_close on does. Any backend but X11 or Native overrules both, and an Escape
// still grabbed is then released.
void set_escape_shortcut(const App& app) {
  status::Status status = controller::status(app.state->controller);
  bool wanted = status.phase == status::Phase::Rewriting;
  if (!wanted && status.session_active) {
    std::lock_guard lock(app.state->settings_mutex);
    wanted = app.state->settings.pill_close;
  }
  if (wanted) {
    Backend backend = current_backend(app);
    wanted = backend == Backend::X11 || backend == Backend::Native;
  }
  auto keys = app.state->shortcut_facility;
  if (!keys) return;
  bool registered = keys->is_registered(kEscape);
  FacilityResult changed;
  if (wanted && !registered) {
    changed = keys->register_hotkey(kEscape);
  } else if (!wanted && registered) {
    changed = keys->unregister(kEscape);
  }
  if (!changed.ok()) core::log::warn(kLogTarget, "Esc to stop: {}", changed.error());
}

void report_portal_binding(const App& app, const ShortcutInfo& base, const portal::Outcome& outcome) {
  ShortcutInfo info = base;
  if (outcome.ok()) {
    core::log::info(kLogTarget, "portal shortcut bound: {}", outcome.value());
    info.backend = Backend::Portal;
    info.registered = true;
    info.supports_hold = true;
    // An empty answer keeps the trigger from the base status, which is the shortcut text in the
    // settings.
    if (!outcome.value().empty()) info.trigger = outcome.value();
  } else {
    core::log::warn(kLogTarget, "{}; use `quorvane toggle` via a GNOME custom shortcut", outcome.error());
    info.backend = Backend::None;
    info.error = outcome.error();
  }
  emit_shortcut_info(app, info);
}

}  // namespace shortcuts
