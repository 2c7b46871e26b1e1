// Status, history, voice fingerprint and model commands.
#include <algorithm>

#include "app/commands/bodies.h"
#include "app/commands/commands.h"
#include "app/commands/reply.h"
#include "app/commands/settings-turn.h"
#include "app/controller/controller.h"
#include "app/lib/actions.h"
#include "app/lib/dictation-host.h"
#include "app/models/model-store.h"
#include "app/settings/history.h"
#include "app/voice/voice.h"
#include "core/log.h"

namespace commands {

using nlohmann::ordered_json;

// Serves status, history, the voice fingerprint and the models as JSON, and carries out the
// changes the pages ask for. Bodies work on the shared app state; changes to the voice or the
// history also send out an event. Where the settings record is changed here, the order is fixed:
// take a SettingsTurn, edit and copy the record under settings_mutex, then save and emit the copy
// with the mutex released.
shell::CommandResult body_get_status(const lib::App& app, const shell::Invocation&) {
  return status::status_to_value(controller::status(app.state->controller));
}

shell::CommandResult body_get_transcript(const lib::App& app, const shell::Invocation&) {
  const status::Transcript shown = lib::shown_transcript(controller::transcript(app.state->controller));
  // The serializer returns text, which is parsed again so that the reply nests a JSON value
  // instead of a quoted string.
  return ordered_json::parse(status::serialize_transcript(shown));
}

namespace {

ordered_json voice_status(lib::AppState& state) { return voice::to_json(voice::status(*state.voice)); }

}  // namespace

void on_voice_event(const lib::App& app, const voice::VoiceEvent& event) {
  // The last branch takes whatever is neither Changed nor Level as a saved fingerprint and
  // switches only_my_voice on. A new kind of VoiceEvent needs its own branch above it.
  if (std::holds_alternative<voice::Changed>(event)) {
    app.emit("quorvane://voice", voice_status(*app.state));
  } else if (const auto* level = std::get_if<voice::Level>(&event)) {
    app.emit("quorvane://level", {{"level", level->value}});
  } else {
    SettingsTurn turn;  // saved in line with every other change
    settings::Settings copy;
    {
      std::lock_guard lock(app.state->settings_mutex);
      app.state->settings.only_my_voice = true;
      // Copied under the mutex so that the file write and the event below run without it. The
      // turn, held to the end of the branch, keeps an older copy from being written over a newer
      // one by another holder of a turn.
      copy = app.state->settings;
    }
    // A failed save is only logged, as an event has no caller to answer. The record in memory
    // keeps the change, and the windows are told of it.
    if (auto saved = settings::save_settings(copy); !saved.ok()) core::log::error(kLogTarget, "settings: {}", saved.error());
    emit_settings(app, copy);
  }
}

shell::CommandResult body_get_voice(const lib::App& app, const shell::Invocation&) { return voice_status(*app.state); }

// Starts, finishes or cancels the recording of a voice fingerprint. A start is refused while a
// session is active; "finish" and "cancel" differ only in the flag passed to stop_recording.
shell::CommandResult body_voice_record(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(action, text_arg(call, "action"));
  if (action == "start") {
    if (controller::is_session_active(app.state->controller)) return core::err(std::string("Stop dictation first."));
    // Used twice: to switch off a running microphone test before recording, and to record from the
    // same input device a dictation would use.
    controller::SessionRequest request = lib::build_session_request(*app.state);
    (void)controller::mic_test(app.state->controller, false, request);
    // The callback keeps its own copy of the app handle, because events can arrive after this body
    // has returned.
    auto started = voice::start_enrolment(app.state->voice, app.state->engine, request.input_device,
                                          [app](const voice::VoiceEvent& event) { on_voice_event(app, event); });
    // Sent whether or not the start worked, so the page shows the real state next to an error.
    app.emit("quorvane://voice", voice_status(*app.state));
    return from(started);
  }
  if (action == "finish" || action == "cancel") {
    voice::stop_recording(*app.state->voice, action == "cancel");
    app.emit("quorvane://voice", voice_status(*app.state));
    return null_reply();
  }
  return core::err("unknown action " + action);
}

shell::CommandResult body_voice_delete(const lib::App& app, const shell::Invocation&) {
  // Deleted before the settings are touched: if this fails, only_my_voice stays as it was.
  if (auto deleted = voice::delete_fingerprint(); !deleted.ok()) return core::err(deleted.error());
  SettingsTurn turn;  // saved in line with every other change
  settings::Settings copy;
  {
    std::lock_guard lock(app.state->settings_mutex);
    app.state->settings.only_my_voice = false;
    copy = app.state->settings;
  }
  if (auto saved = settings::save_settings(copy); !saved.ok()) return core::err(saved.error());
  emit_settings(app, copy);
  app.emit("quorvane://voice", voice_status(*app.state));
  return null_reply();
}

// The most entries one answer carries: the page asks for what it draws.
constexpr double kMostEntriesAsked = 200;

shell::CommandResult body_list_history(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(query, text_arg(call, "query"));
  QV_ARG(offset, number_arg(call, "offset"));
  QV_ARG(limit, number_arg(call, "limit"));
  // Clamped before the cast, since converting a negative or far too large double to size_t is
  // undefined. An offset of -3 becomes 0, a limit of 500 becomes 200, and 12.7 is cut to 12.
  auto count = [](double n, double most) { return static_cast<std::size_t>(std::clamp(n, 0.0, most)); };
  settings::history::HistoryPage page = settings::history::find_entries(
      *app.state->history, query, count(offset, 1e15), count(limit, kMostEntriesAsked));
  ordered_json entries = ordered_json::array();
  // Each entry comes as JSON text and is parsed so that it sits in the array as an object.
  for (const auto& entry : page.entries) entries.push_back(ordered_json::parse(settings::history::entry_to_json(entry)));
  return ordered_json{{"total", page.total}, {"matched", page.matched}, {"entries", std::move(entries)}};
}

shell::CommandResult body_delete_history_item(const lib::App& app, const shell::Invocation& call) {
  QV_ARG(id, text_arg(call, "id"));
  // On failure the body returns before emit_history, so no event goes out for a deletion that did
  // not happen.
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
  // No outcome is read back, so the reply is null whatever the id was.
  models::cancel_download(*app.state->models, id);
  return null_reply();
}

}  // namespace commands
