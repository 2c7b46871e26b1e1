// The command bodies. They are thin: they reach the controller, the stores
// and the services through the application state and announce changes with
// events.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/analytics/analytics.h"
#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/lib/actions.h"
#include "app/mcp/control-socket.h"
#include "app/rewrite/rewrite.h"
#include "app/settings/autostart.h"
#include "app/settings/dirs.h"
#include "app/shortcuts/gnome-shortcut.h"
#include "app/shortcuts/registration.h"
#include "app/updates/updates.h"
#include "app/voice/voice.h"
#include "app/windows/windows.h"
#include "core/audio.h"
#include "core/log.h"
#include "core/unicode.h"

// The process environment, from which body_open_licenses builds a filtered copy for the viewer.
extern char** environ;

namespace commands {
namespace {

using nlohmann::ordered_json;

// Decodes one argument or answers the call with the decoding error.
#define QV_ARG(name, expr)                                      \
  auto name##_decoded = (expr);                                 \
  if (!name##_decoded.ok()) return core::err(name##_decoded.error()); \
  auto name = std::move(name##_decoded.value())

shell::CommandResult null_reply() { return ordered_json(nullptr); }

// Turns a result without a value into a reply: the error text on failure, JSON null on success.
shell::CommandResult from(core::Result<void, std::string> result) {
  if (!result.ok()) return core::err(result.error());
  return null_reply();
}

void emit_settings(const lib::App& app, const settings::Settings& settings) {
  app.emit("quorvane://settings", settings_json(settings));
}

}  // namespace

// Goes through the compact text so that windows see the same names and member order as
// to_compact_json writes; ordered_json keeps that order.
ordered_json settings_json(const settings::Settings& settings) {
  return ordered_json::parse(settings::to_compact_json(settings));
}

// ------------------------------------------------------------ settings

core::Result<settings::Settings, std::string> apply_settings(const lib::App& app, settings::Settings next) {
  lib::AppState& state = *app.state;
  // Snapshot taken before anything changes. The steps below compare against it, so an unchanged
  // field triggers no side effect.
  settings::Settings old = state.settings_copy();
  // The caller cannot change the install id: whatever it sent is overwritten with the current one
  // before normalising.
  next.install_id = old.install_id;
  settings::normalize_install_id(next);
  // Done before saving, so that a failure here leaves both the stored settings and those in memory
  // as they were.
  if (next.launch_at_login != old.launch_at_login) {
    if (auto written = settings::autostart::set_autostart(next.launch_at_login); !written.ok()) {
      return core::err(written.error());
    }
  }
  // Saved before the state changes; if the write fails, the running program keeps the old
  // settings.
  if (auto saved = settings::save_settings(next); !saved.ok()) return core::err(saved.error());
  {
    // Held for the assignment alone. analytics::capture further down takes the same mutex, so
    // keeping it longer would deadlock.
    std::lock_guard lock(state.settings_mutex);
    state.settings = next;
  }
  // The history store has a limit of its own, so a change in the settings has to be handed on to
  // it.
  if (next.history_keep != old.history_keep) {
    if (auto kept = settings::history::set_keep(*state.history, next.history_keep); !kept.ok()) {
      return core::err(kept.error());
    }
    lib::emit_history(app);
  }
  if (next.model_id != old.model_id) {
    engine::ensure_model_loaded(state.engine, next.model_id);
    // Runs after the state was replaced, so the new usage_stats value decides: a call that
    // switches statistics off and changes the model sends no event.
    analytics::capture(app, "model_selected", {{"model", next.model_id}});
  }
  if (next.mcp_enabled != old.mcp_enabled) mcp::set_enabled(app, next.mcp_enabled);
  // This call and register_shortcuts receive only app, so they can see the new values only because
  // state.settings was replaced above.
  if (next.pill_close != old.pill_close) shortcuts::set_escape_shortcut(app);
  if (next.shortcut != old.shortcut || next.write_like_me != old.write_like_me ||
      next.write_like_me_keys != old.write_like_me_keys) {
    shortcuts::register_shortcuts(app);
    // Updates a GNOME binding that already exists and never adds one here. The final false leaves
    // conflicting bindings in place, and a failure is only logged because the settings are already
    // in force.
    if (shortcuts::find_gnome_binding()) {
      auto updated = shortcuts::add_gnome_shortcut(next.shortcut, settings::autostart::exec_path(), false);
      if (!updated.ok()) core::log::warn(kLogTarget, "updating GNOME shortcut: {}", updated.error());
    }
  }
  // Announced last, when the side effects above have been carried out.
  emit_settings(app, next);
  return next;
}

shell::CommandResult body_get_settings(const lib::App& app, const shell::Invocation&) {
  return settings_json(app.state->settings_copy());
}

shell::CommandResult body_set_settings(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(next, settings_arg(call, "settings"));
  auto applied = apply_settings(app, std::move(next));
  if (!applied.ok()) return core::err(applied.error());
  // Replies with the applied settings, not the ones received: the install id may differ.
  return settings_json(applied.value());
}

shell::CommandResult body_has_claude_key(const lib::App&, const shell::Invocation&) {
  // Only the presence of the key is told to the page, never the key itself.
  return ordered_json(rewrite::read_api_key().has_value());
}

// ------------------------------------------------------------ status, history, voice, models

shell::CommandResult body_get_status(const lib::App& app, const shell::Invocation&) {
  return status::status_to_value(controller::status(app.state->controller));
}

shell::CommandResult body_get_transcript(const lib::App& app, const shell::Invocation&) {
  return ordered_json::parse(status::serialize_transcript(controller::transcript(app.state->controller)));
}

namespace {

ordered_json voice_status(lib::AppState& state) { return voice::to_json(voice::status(*state.voice)); }

}  // namespace

// Runs as the callback of an enrolment. Changed and Level are only passed on to the windows;
// whatever else VoiceEvent holds takes the last branch and switches only_my_voice on, so a new
// alternative needs a branch of its own.
void on_voice_event(const lib::App& app, const voice::VoiceEvent& event) {
  if (std::holds_alternative<voice::Changed>(event)) {
    app.emit("quorvane://voice", voice_status(*app.state));
  } else if (const auto* level = std::get_if<voice::Level>(&event)) {
    app.emit("quorvane://level", {{"level", level->value}});
  } else {
    // The field is changed and the settings copied under one lock, then saved and announced
    // without it, so no disk write happens while others wait for the mutex.
    settings::Settings copy;
    {
      std::lock_guard lock(app.state->settings_mutex);
      app.state->settings.only_my_voice = true;
      copy = app.state->settings;
    }
    // A callback has no caller to answer, so a failed save is logged and the new value stays in
    // force for this run.
    if (auto saved = settings::save_settings(copy); !saved.ok()) core::log::error(kLogTarget, "settings: {}", saved.error());
    emit_settings(app, copy);
  }
}

shell::CommandResult body_get_voice(const lib::App& app, const shell::Invocation&) { return voice_status(*app.state); }

shell::CommandResult body_voice_record(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(action, text_arg(call, "action"));
  if (action == "start") {
    // Refuses to enrol while a dictation session is active.
    if (controller::is_session_active(app.state->controller)) return core::err(std::string("Stop dictation first."));
    // Supplies the microphone for the enrolment. Passing false to mic_test next ends a running
    // microphone check first; its result does not matter here.
    controller::SessionRequest request = lib::build_session_request(*app.state);
    (void)controller::mic_test(app.state->controller, false, request);
    // The callback keeps its own copy of app, since events may arrive after this body has
    // returned.
    auto started = voice::start_enrolment(app.state->voice, app.state->engine, request.input_device,
                                          [app](const voice::VoiceEvent& event) { on_voice_event(app, event); });
    // Sent whether or not the enrolment started, so the windows show the actual state; the reply
    // carries the error.
    app.emit("quorvane://voice", voice_status(*app.state));
    return from(started);
  }
  if (action == "finish" || action == "cancel") {
    // Both actions end the recording; the flag is true only for "cancel".
    voice::stop_recording(*app.state->voice, action == "cancel");
    app.emit("quorvane://voice", voice_status(*app.state));
    return null_reply();
  }
  return core::err("unknown action " + action);
}

shell::CommandResult body_voice_delete(const lib::App& app, const shell::Invocation&) {
  // The file goes first: if it cannot be deleted, only_my_voice stays as it was.
  if (auto deleted = voice::delete_fingerprint(); !deleted.ok()) return core::err(deleted.error());
  settings::Settings copy;
  {
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.only_my_voice = false;
    copy = app.state->settings;
  }
  // Unlike in on_voice_event there is a caller, so a failed save is answered and the events below
  // are not sent.
  if (auto saved = settings::save_settings(copy); !saved.ok()) return core::err(saved.error());
  emit_settings(app, copy);
  app.emit("quorvane://voice", voice_status(*app.state));
  return null_reply();
}

shell::CommandResult body_list_history(const lib::App& app, const shell::Invocation&) {
  return lib::history_json(*app.state);
}

shell::CommandResult body_delete_history_item(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(id, text_arg(call, "id"));
  // The changed list is announced only after a successful delete; a failure leaves the windows as
  // they are.
  if (auto deleted = settings::history::delete_entry(*app.state->history, id); !deleted.ok()) {
    return core::err(deleted.error());
  }
  lib::emit_history(app);
  return null_reply();
}

shell::CommandResult body_clear_history(const lib::App& app, const shell::Invocation&) {
  if (auto cleared = settings::history::clear_history(*app.state->history); !cleared.ok()) {
    return core::err(cleared.error());
  }
  lib::emit_history(app);
  return null_reply();
}

shell::CommandResult body_list_models(const lib::App& app, const shell::Invocation&) {
  return models::to_json(models::list_models(app.state->models->models_dir));
}

shell::CommandResult body_download_model(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(id, text_arg(call, "id"));
  return from(models::start_download(app.state->models, id, lib::models_handle(app)));
}

shell::CommandResult body_cancel_download(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(id, text_arg(call, "id"));
  // Gives no result to check, so the reply is null whatever the id.
  models::cancel_download(*app.state->models, id);
  return null_reply();
}

// ------------------------------------------------------------ dictation and pill

shell::CommandResult body_dictation(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(action, text_arg(call, "action"));
  // Has no value until a branch below sets it. The last branch returns, so dispatch_action never
  // sees it unset.
  lib::Action chosen;
  if (action == "toggle") {
    chosen = lib::Action::Toggle;
  } else if (action == "start") {
    chosen = lib::Action::Start;
  } else if (action == "stop") {
    chosen = lib::Action::Stop;
  } else {
    return core::err("unknown action " + action);
  }
  lib::dispatch_action(app, chosen);
  return null_reply();
}

shell::CommandResult body_mic_test(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(on, bool_arg(call, "on"));
  // Needed for switching off as well as on, because mic_test takes the request in both cases.
  controller::SessionRequest request = lib::build_session_request(*app.state);
  if (auto tested = controller::mic_test(app.state->controller, on, request); !tested.ok()) {
    core::log::warn(kLogTarget, "microphone check: {}", tested.error());
    return core::err(tested.error());
  }
  return null_reply();
}

shell::CommandResult body_list_input_devices(const lib::App&, const shell::Invocation&) {
  auto devices = core::audio::list_input_devices();
  if (!devices.ok()) return core::err(devices.error().message());
  return ordered_json(devices.value());
}

shell::CommandResult body_copy_text(const lib::App& app, const shell::Invocation&) {
  auto copied = controller::copy_text(app.state->controller);
  if (!copied.ok()) return core::err(copied.error());
  return ordered_json(copied.value());
}

shell::CommandResult body_close_pill(const lib::App& app, const shell::Invocation&) {
  // The marker is set before close_pill, so code that handles the stop can already read that the
  // close button caused it. Without a dictation there is no stop to mark.
  if (controller::is_dictating(app.state->controller)) {
    std::lock_guard lock(app.state->stop_mutex);
    app.state->stop_marker = lib::StopMarker::CloseButton;
  }
  // close_pill returns the phase that goes into the event, so the event has to follow it.
  status::Phase phase = controller::close_pill(app.state->controller);
  analytics::capture(app, "pill_closed", {{"phase", status::wire_name(phase)}});
  return null_reply();
}

shell::CommandResult body_put_here(const lib::App& app, const shell::Invocation&) {
  return ordered_json(controller::wire_name(controller::put_here(app.state->controller)));
}

shell::CommandResult body_type_as_said(const lib::App& app, const shell::Invocation&) {
  (void)controller::type_as_said(app.state->controller);
  return null_reply();
}

// ------------------------------------------------------------ shortcuts

shell::CommandResult body_get_shortcut_info(const lib::App& app, const shell::Invocation&) {
  // Held until the reply is built, so its fields all belong to the same moment.
  std::lock_guard lock(app.state->shortcut_mutex);
  return lib::to_json(app.state->shortcut);
}

shell::CommandResult body_pause_shortcut(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(paused, bool_arg(call, "paused"));
  if (paused) {
    shortcuts::pause_shortcuts(app);
  } else {
    // Resuming is a full registration, the same call that apply_settings makes after a shortcut
    // change.
    shortcuts::register_shortcuts(app);
  }
  return null_reply();
}

shell::CommandResult body_add_gnome_shortcut(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(remove_conflicts, bool_arg(call, "removeConflicts"));
  // The shortcut comes from the current settings; the page decides only whether conflicting
  // bindings are removed.
  std::string shortcut = app.state->settings_copy().shortcut;
  auto added = shortcuts::add_gnome_shortcut(shortcut, settings::autostart::exec_path(), remove_conflicts);
  if (!added.ok()) return core::err(added.error());
  // Filled under the lock and emitted after its release, so the mutex is not held while the event
  // goes out.
  ordered_json info;
  {
    std::lock_guard lock(app.state->shortcut_mutex);
    app.state->shortcut.gnome_binding = added.value().binding;
    info = lib::to_json(app.state->shortcut);
  }
  app.emit("quorvane://shortcut", info);
  // The caller gets the outcome of the add, while the event above carries the whole shortcut state
  // to the windows.
  return ordered_json(shortcuts::to_json(added.value()));
}

// ------------------------------------------------------------ online, updates, other

shell::CommandResult body_style_from_messages(const lib::App&, const shell::Invocation& call) {
  QV_ARG(messages, text_arg(call, "messages"));
  // Checked first, so describe_style is never called without a key.
  auto key = rewrite::read_api_key();
  if (!key) return core::err(std::string("No Claude API key in Settings"));
  auto style = rewrite::describe_style(*key, messages);
  if (!style.ok()) return core::err(style.error());
  return ordered_json(style.value());
}

shell::CommandResult body_set_claude_key(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(key, text_arg(call, "key"));
  if (auto stored = rewrite::store_api_key(key); !stored.ok()) return core::err(stored.error());
  // Read back from the store instead of judged from the argument, so the reply tells what is
  // really there.
  bool has_key = rewrite::read_api_key().has_value();
  settings::Settings copy = app.state->settings_copy();
  // Without a key write_like_me is switched off. Going through apply_settings also saves the
  // change, registers the shortcuts again and informs the windows.
  if (!has_key && copy.write_like_me) {
    copy.write_like_me = false;
    if (auto applied = apply_settings(app, copy); !applied.ok()) return core::err(applied.error());
  }
  return ordered_json(has_key);
}

void style_setup_completed(const lib::App& app, const std::string& source) {
  // Only these three words reach the event. Other text from the page is dropped without an error,
  // so it cannot end up in the statistics.
  if (source == "messages" || source == "prompt" || source == "own") {
    analytics::capture(app, "style_setup_completed", {{"source", source}});
  }
}

shell::CommandResult body_style_setup_completed(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(source, text_arg(call, "source"));
  style_setup_completed(app, source);
  return null_reply();
}

shell::CommandResult body_close_write_like_me(const lib::App& app, const shell::Invocation&) {
  windows::close_write_like_me_window(app);
  return null_reply();
}

shell::CommandResult body_send_feedback(const lib::App&, const shell::Invocation& call) {
  QV_ARG(message, text_arg(call, "message"));
  QV_ARG(email, text_arg(call, "email"));
  // Waits for the server, with the fifteen-second limit that post_event sets, and works whether
  // usage_stats is on or off.
  return from(analytics::send_feedback(std::string(core::unicode::trim(message)), std::string(core::unicode::trim(email))));
}

shell::CommandResult body_check_updates(const lib::App& app, const shell::Invocation&) {
  updates::check_now(app);
  return null_reply();
}

shell::CommandResult body_get_update_status(const lib::App&, const shell::Invocation&) {
  return updates::update_status();
}

shell::CommandResult body_restart_to_update(const lib::App& app, const shell::Invocation&) {
  updates::restart_to_update(app);
  return null_reply();
}

std::string mcp_command_line(std::string_view program_path) {
  // Quoting keeps a path with a space, such as /opt/my apps/quorvane, one argument when the line
  // is pasted into a shell. The "--" separates the command to register from the options of claude
  // itself.
  return fmt::format("claude mcp add --scope user quorvane -- {} mcp", settings::autostart::shell_quote(program_path));
}

shell::CommandResult body_mcp_command(const lib::App&, const shell::Invocation&) {
  return ordered_json(mcp_command_line(settings::autostart::exec_path()));
}

// Copies the notices into the data folder and opens the copy with the desktop's viewer, in an
// environment without the application's own library and module paths.
shell::CommandResult body_open_licenses(const lib::App&, const shell::Invocation&) {
  std::filesystem::path source;
  // The AppImage runtime sets APPDIR to the folder where the image is mounted; without it the file
  // comes from the source tree.
  if (const char* appdir = std::getenv("APPDIR")) {
    source = std::filesystem::path(appdir) / "usr/share/doc/quorvane" / "THIRD_PARTY_NOTICES.txt";
  } else {
    source = std::filesystem::path(QUORVANE_SOURCE_DIR) / "licenses" / "THIRD_PARTY_NOTICES.txt";
  }
  auto data = dirs::data_home();
  if (!data) return core::err(std::string("no data directory"));
  // An AppImage's mount goes away when the application ends, while this copy stays readable for a
  // viewer that is still open. copy_file creates no folders, so the quorvane folder must already
  // exist; otherwise the call answers with an error.
  std::filesystem::path target = *data / "quorvane" / "THIRD_PARTY_NOTICES.txt";
  std::error_code error;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return core::err(fmt::format("licences: {}: {}", source.string(), error.message()));

  // Variables that can steer programs to bundled Python, GTK and shared libraries. The viewer
  // belongs to the system and could fail if it loaded those instead of its own.
  static constexpr const char* kDropped[] = {
      "PYTHONHOME",    "PYTHONPATH",      "PYTHONSTARTUP",        "PYTHONNOUSERSITE",       "LD_LIBRARY_PATH",
      "LD_PRELOAD",    "GI_TYPELIB_PATH", "GIO_MODULE_DIR",       "GSETTINGS_SCHEMA_DIR",   "GDK_PIXBUF_MODULE_FILE",
      "GTK_PATH",      "GTK_EXE_PREFIX",  "GTK_DATA_PREFIX",      "GDK_BACKEND",
  };
  // Holds pointers into environ, not copies, so the environment must not change before the spawn
  // below returns.
  std::vector<char*> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    bool dropped = false;
    for (const char* name : kDropped) {
      std::size_t length = std::strlen(name);
      // The character after the name must be "=". For GTK_PATH, 8 characters long, "GTK_PATH=/x"
      // is dropped, but "GTK_PATH_EXTRA=/x" stays because position 8 holds "_".
      dropped = dropped || (text.size() > length && text.substr(0, length) == name && text[length] == '=');
    }
    if (!dropped) environment.push_back(*entry);
  }
  // posix_spawnp finds the end of the list by this null pointer.
  environment.push_back(nullptr);
  // A named string, because argv points into its buffer, which has to live until the spawn
  // returns.
  std::string target_text = target.string();
  char program[] = "xdg-open";
  char* argv[] = {program, target_text.data(), nullptr};
  pid_t pid = 0;
  // Returns the error number directly instead of setting errno, hence strerror(spawned). Zero only
  // means that the process was created; a later failure of xdg-open itself is not reported.
  int spawned = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environment.data());
  if (spawned != 0) return core::err(fmt::format("xdg-open: {}", std::strerror(spawned)));
  // Reaped on its own thread: the reply does not wait for the viewer.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return null_reply();
}

shell::CommandResult body_quit(const lib::App& app, const shell::Invocation&) {
  lib::quit(app);
  return null_reply();
}

// For commands that need an answer but no action; arguments are not even decoded.
shell::CommandResult body_nothing(const lib::App&, const shell::Invocation&) { return null_reply(); }

// ------------------------------------------------------------ windows

shell::CommandResult body_overlay_viewport(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(width, number_arg(call, "width"));
  // The work is posted and the reply does not wait for it. The closure copies app and width, since
  // this call may be over when it runs.
  shell::post_main([app, width] { windows::apply_overlay_viewport(app, width); });
  return null_reply();
}

shell::CommandResult body_overlay_hit_area(const lib::App& app, const shell::Invocation& call) {
  // All four numbers are decoded before anything is posted, so one bad value leaves the input
  // shape unchanged.
  QV_ARG(x, number_arg(call, "x"));
  QV_ARG(y, number_arg(call, "y"));
  QV_ARG(width, number_arg(call, "width"));
  QV_ARG(height, number_arg(call, "height"));
  shell::post_main([app, x, y, width, height] { windows::set_overlay_input_shape(app, x, y, width, height); });
  return null_reply();
}

void open_window_main(const lib::App& app, const std::string& label, const std::optional<std::string>& page) {
  // A placeholder that the branches below replace. An unknown label returns before the check at
  // the end, so this empty error is never logged.
  windows::WindowResult window = core::err(std::string());
  double zoom = windows::page_zoom();
  if (label == "settings") {
    window = windows::open_settings(app, page);
  } else if (label == "onboarding") {
    // The opening size follows the zoom: at 1.5 it is 720 by 1080. The 460 and 580 are passed
    // unscaled.
    window = windows::open_window(app, "onboarding", "Welcome to Quorvane", 480 * zoom, 720 * zoom, 460, 580, "");
  } else if (label == "write-like-me") {
    window = windows::open_window(app, "write-like-me", "Write like me", 480 * zoom, 720 * zoom, 460, 580, "");
  } else {
    return;
  }
  if (!window.ok()) core::log::error(kLogTarget, "open window {}: {}", label, window.error());
}

shell::CommandResult body_open_window(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(label, text_arg(call, "label"));
  QV_ARG(page, optional_text_arg(call, "page"));
  // The reply is null before the window exists, so an unknown label is ignored and a failed
  // opening appears only in the log.
  shell::post_main([app, label, page] { open_window_main(app, label, page); });
  return null_reply();
}

shell::CommandResult body_onboarding_viewport(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(width, number_arg(call, "width"));
  // The label is that of the window that made the call, not an argument, so a page cannot name
  // another window here.
  shell::post_main([app, label = call.label, width] { windows::apply_onboarding_viewport(app, label, width); });
  return null_reply();
}

shell::CommandResult body_complete_onboarding(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(launch_at_login, bool_arg(call, "launchAtLogin"));
  settings::Settings copy;
  {
    // Both fields change in one step, and the copy taken with them is what gets saved, announced
    // and reported below.
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.onboarding_done = true;
    app.state->settings.launch_at_login = launch_at_login;
    copy = app.state->settings;
  }
  // Compares with the entry on disk, not with the earlier setting, so an entry that is out of step
  // is corrected too. Failures here and for the menu entry are only logged and do not stop the
  // onboarding.
  if (settings::autostart::autostart_entry_exists() != launch_at_login) {
    if (auto written = settings::autostart::set_autostart(launch_at_login); !written.ok()) {
      core::log::warn(kLogTarget, "autostart: {}", written.error());
    }
  }
  if (auto entry = settings::autostart::write_app_menu_entry(); !entry.ok()) {
    core::log::warn(kLogTarget, "app menu entry: {}", entry.error());
  }
  // A failed save is answered here, before the event, the closing of the window and the note.
  if (auto saved = settings::save_settings(copy); !saved.ok()) return core::err(saved.error());
  emit_settings(app, copy);
  controller::reset(app.state->controller);
  // Called without settings_mutex, which capture locks itself. The event goes out only if
  // usage_stats is on.
  analytics::capture(app, "onboarding_completed", analytics::settings_properties(copy));
  shell::post_main([] { windows::close_window("onboarding"); });
  // Comes after the reset above, so the note is shown on a controller that has already been reset.
  controller::show_note(app.state->controller,
                        "Ready. Click into a text field and press " + lib::tray_shortcut_label(*app.state));
  return null_reply();
}

shell::CommandResult body_get_diagnostics(const lib::App& app, const shell::Invocation&) {
  return diagnostics_report(*app.state);
}

}  // namespace commands
