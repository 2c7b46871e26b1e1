// Set-up: wires settings, engine, sink, controller and history into the one
// application state, creates the overlay and runs the first action.
#include <cstdio>
#include <cstdlib>

#include "app/analytics/analytics.h"
#include "app/lib/actions.h"
#include "app/lib/dictation-host.h"
#include "app/lib/tray.h"
#include "app/mcp/control-socket.h"
#include "app/settings/autostart.h"
#include "app/shell/shell.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "app/shortcuts/registration.h"
#include "app/shortcuts/x11-grab.h"
#include "app/updates/updates.h"
#include "app/windows/windows.h"
#include "core/log.h"
#include "core/models.h"
#include "core/thread.h"

namespace lib {
namespace {

// Works on its own copy of the shortcut, because it runs on a detached thread while set-up goes
// on. APPIMAGE counts as present even when it is empty, since just the null pointer is tested.
// Failures are logged and go no further: the program runs on with the old launcher entries.
void refresh_launchers(std::string shortcut) {
  bool appimage = std::getenv("APPIMAGE") != nullptr;
  if (appimage) {
    if (auto refreshed = settings::autostart::refresh_entries(); !refreshed.ok()) {
      core::log::warn(kLogTarget, "refreshing launchers: {}", refreshed.error());
    }
  }
  std::string program = settings::autostart::exec_path();
  // An empty result means the GNOME entry needs no rewriting. Otherwise the value is the text for
  // the log line, and the entry is written anew with the current program path.
  auto stale = shortcuts::stale_gnome_entry(shortcut, program, appimage);
  if (!stale) return;
  core::log::info(kLogTarget, "GNOME shortcut: {}", *stale);
  if (auto updated = shortcuts::add_gnome_shortcut(shortcut, program, false); !updated.ok()) {
    core::log::warn(kLogTarget, "updating GNOME shortcut: {}", updated.error());
  }
}

// The shell is looked up at each event instead of being captured, so an event sent while no shell
// exists is dropped and no dangling pointer is kept.
Emitter shell_emitter() {
  return [](std::string_view event, const nlohmann::ordered_json& payload) {
    if (shell::Shell* shell = shell::Shell::instance()) shell->emit(event, payload);
  };
}

// The result tells just whether the thread started. Nobody joins it or learns how the body ended,
// so the body has to own or share whatever it touches.
core::Result<void, std::string> spawn_detached(std::function<void()> body) {
  auto thread = core::thread::spawn("", std::move(body));
  if (!thread.ok()) return core::err(std::string("failed to spawn thread"));
  thread.value().detach();
  return {};
}

}  // namespace

core::Result<void, std::string> setup(Action action) {
  // Nothing has been built yet, so there is nothing to take down. _Exit runs no destructors or
  // exit handlers, which is why stderr is flushed by hand first.
  if (action == Action::Quit) {
    core::log::info(kLogTarget, "quit: Quorvane was not running");
    std::fflush(stderr);
    std::_Exit(0);
  }
  auto state = std::make_shared<AppState>();
  App app{state, shell_emitter()};

  settings::Settings loaded = settings::load_settings();
  // Read while the rest is set up; what needs the entries waits for them.
  state->history = settings::history::load_history_in_background(settings::history::history_path(),
                                                                 loaded.history_keep);
  state->models = std::make_shared<models::ModelStore>(core::models::models_dir());
  core::log::info(kLogTarget, "models in {}", state->models->models_dir.string());
  state->engine = engine::configure_test_audio(state->models->models_dir);
  engine::ensure_model_loaded(state->engine, loaded.model_id);
  state->sink = sink::start();
  state->voice = std::make_shared<voice::VoiceRecorder>();

  state->controller = controller::create(engine::speech_engine(state->engine),
                                         sink::text_sink(state->sink), std::make_shared<Host>(app),
                                         controller::ControllerTimings{});
  // The engine and the sink keep this callback, and the controller was built from both. A strong
  // pointer here could close a ring of owners; with the weak one a late call finds nothing and
  // returns.
  std::weak_ptr<controller::Shared> weak = state->controller;
  auto on_change = [weak] {
    if (auto c = weak.lock()) controller::on_focus_changed(c);
  };
  engine::set_listener(state->engine, on_change);
  sink::set_on_change(state->sink, on_change);

  // The entry is written or removed only when its presence differs from the setting, so an
  // ordinary start leaves it alone.
  if (settings::autostart::autostart_entry_exists() != loaded.launch_at_login) {
    if (auto synced = settings::autostart::set_autostart(loaded.launch_at_login); !synced.ok()) {
      core::log::warn(kLogTarget, "autostart: {}", synced.error());
    }
  }
  // The shortcut is copied into the closure because loaded is moved away below. Failing to start
  // the thread ends set-up, unlike a failure inside it.
  if (auto started = spawn_detached([shortcut = loaded.shortcut] { refresh_launchers(shortcut); }); !started.ok()) {
    return started;
  }
  state->shortcut.session_type = shortcuts::session_type();
  bool onboarding_done = loaded.onboarding_done;
  state->settings = std::move(loaded);
  // From here registered_app() finds the application, so signals, menu clicks and second launches
  // can reach the state. The settings are moved in before that.
  register_app(app);

  nlohmann::ordered_json properties = analytics::settings_properties(state->settings_copy());
  properties["session_type"] = shortcuts::session_type();
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // An unset variable is reported as an empty string, as a null pointer must not be turned into a
  // JSON string.
  properties["desktop"] = desktop ? desktop : "";
  analytics::capture(app, "app_started", properties);

  // Without the overlay set-up fails; without a tray it only warns and carries on.
  if (auto overlay = windows::create_overlay(app); !overlay.ok()) return core::err(overlay.error());
  std::string shortcut = state->settings_copy().shortcut;
  if (auto tray = build_tray(shortcut, tray_model_label(*state)); tray.ok()) {
    std::lock_guard lock(state->tray_mutex);
    state->tray = std::move(tray).value();
  } else {
    core::log::warn(kLogTarget, "tray unavailable: {}", tray.error());
  }
  // Installed before set_enabled below, so a reach reported during that call already finds the
  // hook.
  mcp::set_tray_item_hook([](const App& app, mcp::ToolsReach reach) {
    with_tray(app, [reach](TrayHandles& handles) { set_mcp_item(handles, reach); });
  });
  {
    std::lock_guard lock(state->settings_mutex);
    mcp::set_enabled(app, state->settings.mcp_enabled);
  }
  if (auto started = spawn_detached([app] { run_tray_ticker(app); }); !started.ok()) return started;
  // The state owns the facility and the facility owns these callbacks, so a strong pointer would
  // keep the state alive for good. Once it is gone, presses are ignored and the held-to-talk
  // question is answered with false.
  std::weak_ptr<AppState> app_state = state;
  state->shortcut_facility = shortcuts::x11_facility(
      [weak = app_state, emitter = app.emitter](const shortcuts::Hotkey& hotkey, shortcuts::KeyState pressed) {
        if (auto alive = weak.lock()) shortcuts::on_global_shortcut(App{alive, emitter}, hotkey, pressed);
      },
      [weak = app_state, emitter = app.emitter](const shortcuts::Hotkey& hotkey) {
        auto alive = weak.lock();
        return alive && shortcuts::held_to_talk(App{alive, emitter}, hotkey);
      },
      // The launcher this process runs: the same build, also after an update replaced its file.
      "/proc/self/exe");
  shortcuts::register_shortcuts(app);
  updates::start_updater(app);

  // The words this process was started with answer on its own standard output.
  const Reply print = [](const std::string& line) {
    if (line.empty()) return;
    std::printf("%s\n", line.c_str());
    // Standard output is buffered in full when it is a pipe, so without the flush a waiting reader
    // would not see the answer yet.
    std::fflush(stdout);
  };
  // Open skips the onboarding window even when onboarding is unfinished. A plain Run after
  // onboarding opens no window here and dispatches nothing.
  if (onboarding_done || action == Action::Open) {
    if (action != Action::Run) dispatch_action(app, action, print);
  } else {
    double zoom = windows::page_zoom();
    // The first two sizes follow the page zoom, the last two do not: at a zoom of 1.25 the call
    // asks for 600 by 900 and still passes 460 and 580.
    auto window = windows::open_window(app, "onboarding", "Welcome to Quorvane", 480 * zoom, 720 * zoom, 460, 580, "");
    if (!window.ok()) return core::err(window.error());
    if (action != Action::Run) dispatch_action(app, action, print);
  }
  core::log::info(kLogTarget, "ready");
  return {};
}

}  // namespace lib
